#!/usr/bin/env python3
"""Brixel's benchmarks: start-up, memory, lock and unlock latency, release latency,
idle cost while locked, and page weight.

Every figure is taken under a private Xvfb with openbox, and set against a reference
measured in the same run (these machines are shared and noisy), as the median of
interleaved runs. The benchmark reports; it never fails because of a figure, only
when a measurement itself cannot be made.

    run_bench.py [--short] [--build-dir DIR] [--out FILE.md]
"""

import argparse
import datetime
import json
import os
import platform
import re
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))  # the tests' harness and /proc reader
import proc_reader  # noqa: E402

# The page's content, not its background (a web view can paint a background colour
# before any page has loaded): a button-sized block of the primary colour, which is
# "Lock Keyboard and Mouse", or "Got It" on the help overlay of a first start.
CONTENT_COLOUR = "20639b"
# 270 px: the two columns it checks pass either side of the button's label.
CONTENT_BLOCK = "270x40"

PROFILES = {
    "full": dict(start_runs=7, settle_s=2.5, sample_s=2.0, lock_runs=15, release_runs=7,
                 idle_s=10.0, click_runs=7, settings_rounds=9),
    # Each path once, to keep the benchmark working; its figures are not for reading.
    "short": dict(start_runs=1, settle_s=1.0, sample_s=0.5, lock_runs=1, release_runs=1,
                  idle_s=1.0, click_runs=1, settings_rounds=1),
}

LOCK_JS = ("const t = performance.now(); const answer = await window.brixel.invoke('lock');"
           " return {answer, ms: performance.now() - t};")
UNLOCK_JS = ("const t = performance.now(); await window.brixel.invoke('unlock');"
             " return {ms: performance.now() - t};")
# The user's way in: the page's own "Lock Keyboard and Mouse" (full screen, menu bar hidden, lock),
# falling back to the bare command on a page without that button.
ENTER_JS = ("const b = [...document.querySelectorAll('button')]"
            ".find(e => e.textContent.includes('Lock Keyboard and Mouse'));"
            " if (!b) return {via: 'invoke', answer: await window.brixel.invoke('lock')};"
            " b.click(); return {via: 'page'};")
LOCKED_SCREEN_JS = "return !!document.querySelector('.container.locked');"
INHIBIT_STAND_IN = "#!/bin/sh\n# Holds nothing; just lives until it is killed, as the inhibitor does.\nexec sleep infinity\n"


# The figures of record: the start-up of the last release is kept in the report as
# "Last release (VERSION): start-up RATIOx the reference host.", and a run that starts
# more than this much slower, against its own reference, is flagged (never failed).
DOCS = os.path.join(ROOT, "docs", "benchmarks.md")
RELEASE_LINE = re.compile(r"^Last release \(([^)]+)\): start-up ([0-9.]+)x the reference host\.$",
                          re.MULTILINE)
STARTUP_SLOWER_WARNING = 0.10
# Written by hand, and kept as they are each time the report is written anew.
KEPT_SECTIONS = ("## Where start-up time goes",)


def log(text):
    print(f"[bench] {text}", file=sys.stderr, flush=True)


def median(values):
    return statistics.median(values) if values else None


class BenchmarkBroken(RuntimeError):
    """A measurement could not be made at all (not a figure that misses its target)."""


# ----------------------------------------------------------------------------- processes

def process_tree(pid):
    """pid and all its descendants that are alive now."""
    children = {}
    for entry in proc_reader.pids():
        stat = proc_reader.stat(entry)
        if stat is not None:
            children.setdefault(stat[2], []).append(entry)
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return [p for p in tree if os.path.exists(f"/proc/{p}")]


def process_name(pid):
    comm = proc_reader.read(pid, "comm")
    return comm.decode(errors="replace").strip() if comm is not None else "?"


def memory_of_tree(pid):
    """Proportional (Pss) and unique (private) set sizes in KiB, summed over the tree."""
    pss = uss = 0
    names = []
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line and not line[0].isdigit())
        except OSError:
            continue
        kib = lambda key: int(fields.get(key, "0 kB").split()[0])
        pss += kib("Pss")
        uss += kib("Private_Clean") + kib("Private_Dirty")
        names.append(process_name(p))
    return {"pss_kib": pss, "uss_kib": uss, "processes": sorted(names)}


def cpu_seconds(pid):
    """utime + stime of the whole process (all its threads), in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_time_seconds(pid):
    """The scheduler's own run time summed over the process's threads (ns precision)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def wait_gone(pids, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline and any(os.path.exists(f"/proc/{p}") for p in pids):
        time.sleep(0.05)


# ------------------------------------------------------------------------ measurements

class Bench:
    def __init__(self, build_dir, profile):
        self.build = build_dir
        self.tools = os.path.join(build_dir, "bench")
        self.p = profile
        self.raw = {}
        os.environ["BRIXEL_BUILD_DIR"] = build_dir
        import harness  # pylint: disable=import-outside-toplevel
        self.harness = harness
        self.x = harness.XServer(1280, 800)
        self.home = harness.Home()
        self.home.stand_in("systemd-inhibit", INHIBIT_STAND_IN)
        self.env = self.home.env(self.x.display)

    def close(self):
        self.home.close()
        self.x.close()

    def tool(self, name):
        return os.path.join(self.tools, name)

    # Start-up and memory -------------------------------------------------------------

    def launch(self, argv, env=None):
        """First content (ms from launch) and idle memory of one start of argv."""
        probe = subprocess.Popen(
            [self.tool("bench-paint-probe"), "--colour", CONTENT_COLOUR, "--block", CONTENT_BLOCK,
             "--timeout-ms", "30000", "--", *argv],
            env=env or self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        pid, tree = 0, []
        try:
            line = probe.stdout.readline()
            if not line:
                raise BenchmarkBroken(f"paint probe gave no answer for {argv[0]}")
            answer = json.loads(line)
            pid = answer["pid"]
            if answer["first_paint_ms"] < 0 or pid <= 0:
                raise BenchmarkBroken(f"{os.path.basename(argv[0])} never showed its page")
            time.sleep(self.p["settle_s"])
            return answer["first_paint_ms"], self.resting_memory(pid)
        finally:
            # Stopped on every way out; its web processes must be gone too, or they
            # would share pages with the next run.
            if pid > 0:
                tree = process_tree(pid)
                os.kill(pid, signal.SIGTERM)
                wait_gone(tree)
            try:
                probe.wait(15)
            except subprocess.TimeoutExpired:
                probe.kill()
                probe.wait()

    def resting_memory(self, pid):
        """The footprint at the settling moment (the judged figure), and the least
        seen over a short window after it: an idle web view still swings by tens of
        MiB for a second or more now and then (in the reference host too), and the
        least is the level it comes back to."""
        samples = []
        deadline = time.monotonic() + self.p["sample_s"]
        while True:
            samples.append(memory_of_tree(pid))
            if time.monotonic() >= deadline:
                break
            time.sleep(0.25)
        return {"pss_kib": samples[0]["pss_kib"],
                "uss_kib": samples[0]["uss_kib"],
                "pss_kib_min": min(m["pss_kib"] for m in samples),
                "pss_kib_max": max(m["pss_kib"] for m in samples),
                "processes": samples[-1]["processes"]}

    def dismiss_help(self):
        """What a user's every start after the first looks like: "help-seen" stored."""
        from page_driver import Page  # pylint: disable=import-outside-toplevel
        page = Page(self.x, self.home, stub=False)
        try:
            page.js("document.querySelector('.help-dialog .cta-button')?.click();")
            if not self.harness.wait_until(lambda: page.snapshot()["screen"] == "idle"
                                           and not page.snapshot()["help"], 10):
                raise BenchmarkBroken("the help overlay did not go")
        finally:
            page.close()

    def first_start(self, argv):
        """A start in a home that has never seen the program: the help overlay shows,
        and the web view's storage is created."""
        home = self.harness.Home()
        try:
            home.stand_in("systemd-inhibit", INHIBIT_STAND_IN)
            return self.launch(argv, home.env(self.x.display))
        finally:
            home.close()

    def start_up_and_memory(self, only=None):
        brixel = [os.path.join(self.build, "brixel")]
        targets = {
            "brixel": lambda: self.launch(brixel),
            "brixel_first_start": lambda: self.first_start(brixel),
            "reference": lambda: self.launch([self.tool("bench-ref-host")]),
            "reference_no_gpu": lambda: self.launch([self.tool("bench-ref-host"), "--no-gpu"]),
            "reference_real_page": lambda: self.launch([self.tool("bench-ref-host"),
                                                        "--real-page"]),
        }
        if only:
            targets = {k: v for k, v in targets.items() if k in only}
        self.dismiss_help()
        paint = {k: [] for k in targets}
        memory = {k: [] for k in targets}
        names = list(targets)
        for run in range(self.p["start_runs"] + 1):  # run 0 warms caches and storage
            order = names[run % len(names):] + names[:run % len(names)]
            for name in order:
                ms, mem = targets[name]()
                if run > 0:
                    paint[name].append(ms)
                    memory[name].append(mem)
            log(f"start-up run {run}/{self.p['start_runs']} done")
        self.raw["first_paint_ms"] = paint
        self.raw["memory"] = memory
        return paint, memory

    # Lock, unlock, idle and release, through the test host ---------------------------

    def js(self, host, body):
        return host.js(body, timeout=120)

    def reference_sequence(self):
        out = subprocess.run([self.tool("bench-spawn-sequence")], env=self.env,
                             capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise BenchmarkBroken("bench-spawn-sequence failed: " + out.stderr[-500:])
        return json.loads(out.stdout)

    def idle_cpu(self, pids, seconds):
        """CPU use of each process over the same idle window, in percent of one core."""
        before = {p: (cpu_seconds(p), run_time_seconds(p)) for p in pids}
        t0 = time.monotonic()
        time.sleep(seconds)
        after = {p: (cpu_seconds(p), run_time_seconds(p)) for p in pids}
        wall = time.monotonic() - t0
        return [{"stat_percent": 100 * (after[p][0] - before[p][0]) / wall,
                 "schedstat_percent": 100 * (after[p][1] - before[p][1]) / wall,
                 "window_s": wall} for p in pids]

    def lock_cycle(self, host, pid):
        lines = len(host.stderr_lines)
        cpu0 = run_time_seconds(pid)
        lock = self.js(host, LOCK_JS)
        cpu1 = run_time_seconds(pid)
        # The settings steps report what they did; without those lines the lock ran
        # none of the children it is compared with.
        lock["suspended"] = any(l.startswith("[Brixel] disabled") and "gnome shortcuts" in l
                                for l in host.stderr_lines[lines:])
        unlock = self.js(host, UNLOCK_JS)
        cpu2 = run_time_seconds(pid)
        return lock, unlock, (cpu1 - cpu0) * 1e3, (cpu2 - cpu1) * 1e3

    def enter_lock(self, host):
        """Locks the way a user does; "ok" once the session and the locked screen are up."""
        lines = len(host.stderr_lines)
        entered = self.js(host, ENTER_JS)
        if entered["via"] == "invoke":
            return entered["answer"]
        grabbed = self.harness.wait_until(
            lambda: any("X11 input grab active" in l for l in host.stderr_lines[lines:]),
            timeout=60)
        shown = self.harness.wait_until(lambda: self.js(host, LOCKED_SCREEN_JS), timeout=10)
        return "ok" if grabbed and shown else "not locked"

    def idle_figures(self, host, pid):
        """Idle CPU unlocked, then locked through the page, beside a bare poll loop."""
        idle_unlocked = self.idle_cpu([pid], self.p["idle_s"])[0]
        answer = self.enter_lock(host)
        time.sleep(1)  # full screen and the locked screen's first frames settle
        loop = subprocess.Popen([self.tool("bench-poll-loop"), str(self.p["idle_s"] + 2)],
                                env=self.env, stdout=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            idle_locked, idle_floor = self.idle_cpu([pid, loop.pid], self.p["idle_s"])
        finally:
            loop.wait(30)
        self.js(host, UNLOCK_JS)
        return idle_unlocked, idle_locked, idle_floor, answer

    def lock_figures(self):
        host = self.harness.TestHost(self.env)
        pid = host.proc.pid
        try:
            self.lock_cycle(host, pid)  # warm-up: first children, keyfile created
            self.reference_sequence()

            cycles = []
            for run in range(self.p["lock_runs"]):
                # Alternate who goes first, so neither always follows the other.
                ref = self.reference_sequence() if run % 2 else None
                lock, unlock, lock_cpu, unlock_cpu = self.lock_cycle(host, pid)
                ref = ref or self.reference_sequence()
                cycles.append(dict(answer=lock["answer"], suspended=lock["suspended"],
                                   lock_ms=lock["ms"], unlock_ms=unlock["ms"],
                                   lock_cpu_ms=lock_cpu, unlock_cpu_ms=unlock_cpu,
                                   children_lock_ms=ref["lock_ms"],
                                   children_unlock_ms=ref["unlock_ms"],
                                   children_lock_cpu_ms=ref["lock_cpu_ms"],
                                   children_unlock_cpu_ms=ref["unlock_cpu_ms"],
                                   children=(ref["lock_children"], ref["unlock_children"])))
                log(f"lock run {run + 1}/{self.p['lock_runs']}: {lock['answer']} {lock['ms']:.0f} ms,"
                    f" unlock {unlock['ms']:.0f} ms; children alone {ref['lock_ms']:.0f} /"
                    f" {ref['unlock_ms']:.0f} ms")

            releases, held, never_freed = [], [], 0
            for run in range(self.p["release_runs"]):
                answer = self.js(host, LOCK_JS)["answer"]
                time.sleep(0.3)
                out = subprocess.run([self.tool("bench-grab-probe"), "--hold-ms", "2000"],
                                     env=self.env, capture_output=True, text=True, timeout=30)
                if out.returncode != 0:
                    raise BenchmarkBroken("bench-grab-probe failed: " + out.stderr[-500:])
                probe = json.loads(out.stdout)
                held.append(answer == "ok" and probe["held_before"])
                if held[-1] and probe["free_after_press_ms"] >= 0:
                    releases.append(probe["release_latency_ms"])
                elif held[-1]:
                    never_freed += 1
                # The page answers "auto-unlock" with its own unlock; ours queues behind it
                # or finds the session closed.
                time.sleep(0.3)
                self.js(host, UNLOCK_JS)
                log(f"release run {run + 1}/{self.p['release_runs']}: {probe}")

            idle_unlocked, idle_locked, idle_floor, idle_answer = self.idle_figures(host, pid)
        finally:
            host.stop()

        self.raw.update(lock_cycles=cycles, idle_unlocked=idle_unlocked, idle_locked=idle_locked,
                        idle_poll_loop=idle_floor, idle_lock_answer=idle_answer,
                        release_latency_ms=releases, release_held=held,
                        release_never_freed=never_freed)

    # Click to grab, through the real window --------------------------------------------

    def click_figures(self):
        """From a real click on the idle screen's button until another X client finds
        every master device grabbed, beside the settings commands of a lock alone."""
        from page_driver import Page  # pylint: disable=import-outside-toplevel
        page = Page(self.x, self.home, stub=False)
        runs = []
        try:
            page.js("document.querySelector('.help-dialog .cta-button')?.click();")
            self.click_once(page)  # warm-up: first children, keyfile created
            self.reference_sequence()
            for run in range(self.p["click_runs"]):
                ref = self.reference_sequence() if run % 2 else None
                probe = self.click_once(page)
                ref = ref or self.reference_sequence()
                runs.append(dict(probe, children_lock_ms=ref["lock_ms"]))
                log(f"click run {run + 1}/{self.p['click_runs']}: {probe}; settings commands"
                    f" alone {ref['lock_ms']:.0f} ms")
        finally:
            page.close()
        self.raw["click_to_grab"] = runs

    def click_once(self, page):
        if not self.harness.wait_until(lambda: page.snapshot()["screen"] == "idle", 10):
            raise BenchmarkBroken("the page is not on its idle screen")
        page.move_to(".container > .cta-button")
        time.sleep(0.4)  # the hover transition ends; the click meets a page at rest
        out = subprocess.run([self.tool("bench-click-grab-probe")], env=self.env,
                             capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise BenchmarkBroken("bench-click-grab-probe failed: " + out.stderr[-500:])
        probe = json.loads(out.stdout)
        probe["locked_screen"] = bool(self.harness.wait_until(
            lambda: page.js(LOCKED_SCREEN_JS), 10))
        # The user's way out: the two-second press, then the page puts the window back.
        subprocess.run([self.tool("bench-grab-probe"), "--hold-ms", "2000"], env=self.env,
                       capture_output=True, text=True, timeout=30)
        restored = self.harness.wait_until(
            lambda: page.snapshot()["screen"] == "idle" and not (w := page.window())["fullscreen"]
            and w["width"] == 400, 15)
        if not restored:
            raise BenchmarkBroken("the lock did not end after the long press")
        time.sleep(0.5)
        return probe

    # The settings work alone, against the same commands one at a time ----------------

    def settings_steps(self):
        out = subprocess.run([self.tool("bench-settings-steps"),
                              str(self.p["settings_rounds"])],
                             capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            raise BenchmarkBroken("bench-settings-steps failed: " + out.stderr[-500:])
        self.raw["settings_steps"] = json.loads(out.stdout)

    # Page weight ---------------------------------------------------------------------

    def page_weight(self):
        out = subprocess.run([self.tool("bench-page-weight")], capture_output=True, text=True,
                             check=True)
        weight = json.loads(out.stdout)
        self.raw["page_weight"] = weight
        return weight


# ------------------------------------------------------------------------------ report

def quartile(sorted_values, which):
    return statistics.quantiles(sorted_values, n=4)[which - 1]


def ratio(ours, ref):
    return ours / ref if ours is not None and ref else None


def verdict(value, limit, valid=True):
    if value is None or not valid:
        return "n/a"
    return "meets" if value <= limit else "misses"


def build_rows(raw):
    rows = []
    paint, memory = raw["first_paint_ms"], raw["memory"]
    p_ours, p_ref = median(paint["brixel"]), median(paint["reference"])
    r = ratio(p_ours, p_ref)
    rows.append(("Start-up to the page's content", f"{p_ours:.0f} ms",
                 f"{p_ref:.0f} ms (reference host)", f"{r:.2f}x", "<= 1.00x", verdict(r, 1.00)))
    p_first = median(paint["brixel_first_start"])
    rows.append(("Start-up, first start (help overlay, storage created)", f"{p_first:.0f} ms",
                 f"{p_ref:.0f} ms (reference host)", f"{ratio(p_first, p_ref):.2f}x", "-", "info"))
    for label, key in (("the reference host without hardware acceleration", "reference_no_gpu"),
                       ("the same page in the reference host", "reference_real_page")):
        other = median(paint[key])
        rows.append((f"Start-up, against {label}", f"{p_ours:.0f} ms", f"{other:.0f} ms",
                     f"{ratio(p_ours, other):.2f}x", "-", "info"))

    pss = lambda key, field="pss_kib": median([m[field] for m in memory[key]])
    m_ours, m_ref = pss("brixel"), pss("reference")
    r = ratio(m_ours, m_ref)
    rows.append(("Memory 2.5 s after the content (Pss, with web processes)",
                 f"{m_ours / 1024:.1f} MiB", f"{m_ref / 1024:.1f} MiB (reference host)",
                 f"{r:.2f}x", "<= 0.75x", verdict(r, 0.75)))
    rows.append(("Memory, first start", f"{pss('brixel_first_start') / 1024:.1f} MiB",
                 f"{m_ref / 1024:.1f} MiB (reference host)",
                 f"{ratio(pss('brixel_first_start'), m_ref):.2f}x", "-", "info"))
    for label, key in (("the reference host without hardware acceleration", "reference_no_gpu"),
                       ("the same page in the reference host", "reference_real_page")):
        rows.append((f"Memory, against {label}", f"{m_ours / 1024:.1f} MiB",
                     f"{pss(key) / 1024:.1f} MiB", f"{ratio(m_ours, pss(key)):.2f}x", "-", "info"))
    rows.append(("Memory, least over the following window", f"{pss('brixel', 'pss_kib_min') / 1024:.1f} MiB",
                 f"{pss('reference', 'pss_kib_min') / 1024:.1f} MiB (reference host)",
                 f"{ratio(pss('brixel', 'pss_kib_min'), pss('reference', 'pss_kib_min')):.2f}x", "-",
                 "info"))
    # Private memory is not split with other processes that map the same libraries, so
    # other WebKit programs running on a shared machine do not move it.
    u_ours, u_ref = pss("brixel", "uss_kib"), pss("reference", "uss_kib")
    rows.append(("Private memory 2.5 s after the content", f"{u_ours / 1024:.1f} MiB",
                 f"{u_ref / 1024:.1f} MiB (reference host)", f"{ratio(u_ours, u_ref):.2f}x", "-",
                 "info"))

    cycles = raw["lock_cycles"]
    answers = sorted({c["answer"] for c in cycles})
    suspended = all(c["suspended"] for c in cycles)
    locked_ok = answers == ["ok"] and suspended
    answer_note = ("" if answers == ["ok"] else f" (lock answered {answers})") + (
        "" if suspended else " (no settings steps ran)")
    for label, key, count in (("Lock latency", "lock", 0), ("Unlock latency", "unlock", 1)):
        ours = median([c[f"{key}_ms"] for c in cycles])
        ref = median([c[f"children_{key}_ms"] for c in cycles])
        # Each of ours against the reference run next to it: shared noise cancels.
        paired = sorted(c[f"{key}_ms"] / c[f"children_{key}_ms"] - 1 for c in cycles)
        over = median(paired)
        spread = (f" (quartiles {quartile(paired, 1) * 100:+.0f} / {quartile(paired, 3) * 100:+.0f} %)"
                  if len(paired) >= 4 else "")
        children = cycles[0]["children"][count]
        what = f"{children} children" if count else f"{children - 1} gsettings + inhibitor"
        # Load from others only ever adds time, so the fastest runs are the least
        # disturbed; that ratio is the judged one, the paired median is shown beside.
        best = min(c[f"{key}_ms"] for c in cycles) / min(c[f"children_{key}_ms"] for c in cycles) - 1
        rows.append((label + answer_note, f"{ours:.0f} ms", f"{ref:.0f} ms ({what} alone)",
                     f"{best * 100:+.1f} % best runs; {over * 100:+.1f} % paired median{spread}",
                     "<= +5 %", verdict(best, 0.05, locked_ok)))
    clicks = raw["click_to_grab"]
    grabbed = [c for c in clicks if c["free_before"] and c["click_to_grab_ms"] >= 0]
    click_ok = len(grabbed) == len(clicks) and all(c["locked_screen"] for c in clicks)
    if grabbed:
        ours = median([c["click_to_grab_ms"] for c in grabbed])
        ref = median([c["children_lock_ms"] for c in grabbed])
        paired = sorted(c["click_to_grab_ms"] / c["children_lock_ms"] for c in grabbed)
        spread = (f"; paired median {median(paired):.2f}x (quartiles {quartile(paired, 1):.2f} /"
                  f" {quartile(paired, 3):.2f})" if len(paired) >= 4 else "")
        rows.append(("Click to grab (\"Lock Keyboard and Mouse\" to both masters grabbed)"
                     + ("" if click_ok else f" ({len(clicks) - len(grabbed)} runs never grabbed)"),
                     f"{ours:.0f} ms", f"{ref:.0f} ms (the settings commands alone)",
                     f"{ratio(ours, ref):.2f}x{spread}", "<= 0.70x",
                     verdict(ratio(ours, ref), 0.70, click_ok)))
    else:
        rows.append(("Click to grab", "n/a", f"{len(clicks)} clicks, none grabbed", "-", "<= 0.70x",
                     "misses"))
    if "settings_steps" in raw:
        steps = raw["settings_steps"]
        for label, key, what, limit in (
                ("Settings of a lock (reads at once, record synced, writes)", "lock",
                 f"{steps['lock_reads']} reads + {steps['lock_writes']} writes one at a time",
                 0.70),
                ("Settings of an unlock (writes, each schema read back, record gone)", "unlock",
                 f"its {steps['unlock_writes']} writes alone", 1.10)):
            ours, ref = median(steps[f"{key}_ms"]), median(steps[f"ref_{key}_ms"])
            paired = sorted(a / b for a, b in zip(steps[f"{key}_ms"], steps[f"ref_{key}_ms"]))
            rows.append((label, f"{ours:.0f} ms", f"{ref:.0f} ms ({what})",
                         f"{ratio(ours, ref):.2f}x; paired median {median(paired):.2f}x",
                         f"<= {limit:.2f}x", verdict(ratio(ours, ref), limit)))
    for label, key in (("Parent CPU per lock", "lock"), ("Parent CPU per unlock", "unlock")):
        ours = median([c[f"{key}_cpu_ms"] for c in cycles])
        ref = median([c[f"children_{key}_cpu_ms"] for c in cycles])
        # The parent's own extra work, as a share of the children's time: an estimate
        # of the overhead that load on the machine does not blur.
        alone = median([c[f"children_{key}_ms"] for c in cycles])
        rows.append((label + " (spawning, waiting)", f"{ours:.1f} ms (whole process)",
                     f"{ref:.1f} ms (tiny process)",
                     f"{ratio(ours, ref):.1f}x; extra = {(ours - ref) / alone * 100:+.1f} % of the"
                     " children's time", "-", "info"))

    released, never = raw["release_latency_ms"], raw["release_never_freed"]
    rel = median(released)
    presses = f"{len(released)} presses" + (f", {never} never freed" if never else "")
    if not released and not never:
        presses += " (no grab held)"
    rows.append(("Release latency (2,000 ms hold to devices free)",
                 f"{rel:.1f} ms" if rel is not None else "n/a", presses,
                 f"min {min(released):.1f}, max {max(released):.1f} ms" if released else "-",
                 "median <= 25 ms", "misses" if never else verdict(rel, 25.0)))

    idle, base = raw["idle_locked"], raw["idle_unlocked"]
    idle_ok = raw["idle_lock_answer"] == "ok"
    rows.append(("Idle cost while locked" + ("" if idle_ok else " (not locked)"),
                 f"{idle['stat_percent']:.2f} % of a core",
                 f"{base['stat_percent']:.2f} % when idle unlocked",
                 f"{idle['schedstat_percent']:.3f} % (scheduler run time)", "< 0.5 %",
                 verdict(idle["stat_percent"], 0.4999, idle_ok)))
    floor = raw["idle_poll_loop"]
    rows.append(("Idle cost of a bare 20 ms poll loop", f"{floor['stat_percent']:.2f} % of a core",
                 "same window", f"{floor['schedstat_percent']:.3f} % (scheduler run time)", "-",
                 "info"))

    weight = raw["page_weight"]
    real, small = median(paint["reference_real_page"]), p_ref
    rows.append(("Page weight (asset table, compressed)", f"{weight['stored']:,} bytes",
                 f"{weight['plain']:,} bytes decompressed", f"{weight['stored'] / weight['plain']:.2f}",
                 "-", "info"))
    rows.append(("Page alone: its content in the reference host", f"{real:.0f} ms",
                 f"{small:.0f} ms (small page)", f"{ratio(real, small):.2f}x", "-", "info"))
    return rows


def last_release(path=DOCS):
    """(version, start-up ratio) of the last release as recorded, or None."""
    try:
        with open(path) as f:
            found = RELEASE_LINE.search(f.read())
    except OSError:
        return None
    return (found.group(1), float(found.group(2))) if found else None


def startup_check(paint, release):
    """One line on how this run's start-up compares with the last release's, both as
    ratios to the reference host measured beside them (absolute times mean nothing on
    a shared machine). Prints a warning past the threshold; it is never a failure."""
    if release is None:
        return "start-up check: no figure of the last release recorded in docs/benchmarks.md"
    version, recorded = release
    now = ratio(median(paint["brixel"]), median(paint["reference"]))
    slower = now / recorded - 1
    text = (f"start-up {now:.2f}x the reference host, against {recorded:.2f}x in release"
            f" {version} ({slower * 100:+.0f} %)")
    if slower > STARTUP_SLOWER_WARNING:
        return f"warning: start-up is more than {STARTUP_SLOWER_WARNING * 100:.0f} % slower than" \
               f" the last release: {text}"
    return f"start-up check: {text}"


def kept_sections(path=DOCS):
    """The hand-written sections of the current report, each with its heading."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return ""
    kept = []
    for heading in KEPT_SECTIONS:
        at = text.find("\n" + heading + "\n")
        if at < 0:
            continue
        end = text.find("\n## ", at + 1)
        kept.append(text[at + 1:end if end >= 0 else len(text)].rstrip() + "\n")
    return "\n".join(kept)


def table(rows):
    head = ("Figure", "Ours", "Reference", "Ratio / spread", "Target", "Result")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def command_output(*argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return "?"


def machine():
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    return {
        "cpu": f"{cpu}, {os.cpu_count()} logical CPUs",
        "memory": f"{mem_kib / 1024 / 1024:.1f} GiB",
        "kernel": platform.release(),
        "os": command_output("sh", "-c", ". /etc/os-release && echo $PRETTY_NAME"),
        "gtk": command_output("pkg-config", "--modversion", "gtk+-3.0"),
        "webkit": command_output("pkg-config", "--modversion", "webkit2gtk-4.1"),
        "glib": command_output("pkg-config", "--modversion", "glib-2.0"),
        "commit": command_output("git", "-C", ROOT, "describe", "--always", "--dirty"),
    }


def report(rows, raw, info, profile_name, profile, load_before, load_after, elapsed):
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    raw_lines = json.dumps(raw, indent=1, default=str)
    release = last_release()
    release_line = (f"Last release ({release[0]}): start-up {release[1]:.2f}x the reference host."
                    if release else "")
    hand_written = kept_sections()
    return f"""# Benchmarks

Measured {date} with the {profile_name} form ({profile['start_runs']} start-ups of each
program, {profile['lock_runs']} lock and unlock cycle(s), {profile['release_runs']} long press(es),
{profile['idle_s']:.0f} s idle windows), in {elapsed:.0f} s. Figures are medians; every
ratio is against a reference measured in the same run, interleaved with ours.

{table(rows)}

{release_line}
The benchmark prints a warning line when start-up, as a ratio to the reference host,
is more than {STARTUP_SLOWER_WARNING * 100:.0f} % above that figure ({startup_check(raw["first_paint_ms"], release)}).

{hand_written}
## Machine

- CPU: {info['cpu']}; memory {info['memory']}
- {info['os']}, Linux {info['kernel']}
- GTK {info['gtk']}, WebKitGTK {info['webkit']}, GLib {info['glib']}
- Load average (1 min) before {load_before:.2f}, after {load_after:.2f}; the machine is
  shared, so absolute times vary from run to run, ratios much less.
- Source: {info['commit']}

## What is measured

- Start-up: from launch to the page's content first appearing on the screen: a block of
  the primary colour #20639b at least 200 x 40 pixels (a button: "Lock Keyboard and Mouse" on an
  everyday start, the judged figure, after the help overlay was once dismissed; or
  "Got It" on a first start's help overlay, in a home of its own each time, shown
  beside it) across the screen's middle column, seen
  from outside by `bench-paint-probe` reading two columns of the screen through X
  GetImage every millisecond. The background colour alone would not do: a web view
  can paint one before any page has loaded. Reference: `bench-ref-host`, the least
  GTK 3 + WebKitGTK 4.1 program with WebKit's default settings, showing from memory a
  small page like the idle screen (its colours, the title, one button of the same
  size) in a window of the same size, built with the same flags. Beside it, for
  finding where time goes, the same host without hardware acceleration (`--no-gpu`,
  the floor for a page this simple) and serving the program's own page bytes
  (`--real-page`: what the page itself costs).
- Memory: Pss from /proc/PID/smaps_rollup of the program and every descendant
  (WebKitWebProcess, WebKitNetworkProcess), {profile['settle_s']:.1f} s after the content
  first showed; the least of further samples every 0.25 s over
  {profile['sample_s']:.1f} s is given beside it (an idle web view, the reference's too,
  swings by some 50 MiB for a second or more now and then).
  Runs never overlap, so no page is shared with an earlier run's processes; other
  WebKit programs on a shared machine still lower everyone's Pss, which is why the
  private (unshared) memory is given too.
- Click to grab: the real program (the test host) on its idle screen; the pointer is
  put on "Lock Keyboard and Mouse" and `bench-click-grab-probe` clicks through XTest, then asks
  for every master device with XIGrabDevice (each grab sent together with its
  ungrab, so the probe never holds a device the program wants) until all answer
  "already grabbed". Reference: the settings commands of a lock alone
  (`bench-spawn-sequence`: one read and one write of each of the 54 keys, and the
  inhibitor), interleaved with ours. Each run ends through the user's way out, a
  two-second press (`bench-grab-probe`).
- Lock and unlock: `window.brixel.invoke('lock')` and `('unlock')` timed with
  performance.now() inside the page of the test host (the real application),
  with a stand-in `systemd-inhibit` that sleeps, real `gsettings` with the keyfile
  backend in a temporary HOME. Reference: `bench-spawn-sequence`, a tiny program that
  runs the same children (108 `gsettings` runs and the inhibitor for a lock; one
  `set` per saved value and `kill` for an unlock) back to back with posix_spawn,
  interleaved with ours. The judged figure is the ratio of the fastest runs (load on
  a shared machine only adds time); the median of each run against its neighbour is
  given too, and the parent's own CPU time (ours: the whole process, all threads)
  as a load-proof estimate of the work the parent adds between children.
- Settings of a lock and of an unlock: `bench-settings-steps`, the program's own steps
  in a tiny process (real `gsettings`, keyfile store, a home of its own, a user with
  five values of their own), rounds alternating with the same commands one at a
  time: for the lock, every read then every write; for the unlock, its writes alone.
  Ours reads at once, asks which keys are the user's own, syncs the record and
  starts the crash watcher before its writes; the unlock reads each schema back
  beside its next writes and stops the watcher.
- Release: `bench-grab-probe` presses button 1 through XTest while the program
  holds the grab, then retries XIGrabDevice on every master device (every 0.2 ms)
  until all succeed; the figure is that moment minus (press + 2,000 ms). The press
  is dated by when it was sent, which can only make the figure larger.
- Idle cost: utime + stime of the program's process (all threads) from
  /proc/PID/stat over an idle window while locked; the scheduler's run time
  (/proc/PID/task/*/schedstat) is given beside it for precision (stat counts whole
  clock ticks).
- Page weight: the stored (brotli) bytes of the compiled-in asset table; the page's
  own start-up is the reference host serving those same bytes.

## What limits each figure

Found with perf (sampling the whole process tree through a start), strace, smaps and
timestamps at each step of a lock, on this machine:

- Start-up is the web processes' own start: WebKit's network and web processes are
  launched, link their libraries (the dynamic linker alone takes from a quarter to
  a half of each of the three processes' CPU time in the start) and set up fontconfig;
  the reference host pays the same. The program's web view paints in software
  (hardware acceleration "never"), which spares the web process its GL set-up, and
  starts loading the page before the window is shown, so the web processes come up
  while GTK realizes and maps the window. Above the reference there is the page
  itself: its module script, which draws the screen, and its style sheet, fetched
  beside it (the row "without hardware acceleration" is the small page's floor). Its
  font stack names only faces a Linux desktop can have: each family named before the
  first installed one costs the web process a fontconfig match for every weight and
  style of the first screen before it paints; the four macOS and Windows faces that
  once led the list cost some 45 ms, and the screen is the same without them.
  UI-side, the program's own steps before the web process is launched (the `brixel`
  command's exec, the application's registration) take some 50 ms more than the
  host's `gtk_init`, which the page's lighter first frame makes up for.
- Memory is what the WebKit processes map for themselves. The reference's default
  hardware acceleration maps the GL driver (Mesa's llvmpipe) and its buffers in the
  web process; software painting leaves all of that out, some 60 MiB. What remains
  is about the reference's own floor without acceleration (within the noise that
  pages shared with other WebKit programs on the machine bring): the WebKit
  processes themselves, the page's script heap and the faces of its font.
- Click to grab is the settings commands: 108 `gsettings` runs one after another,
  each a whole GIO program start. From the click to the first of them the page
  takes some 15 ms (the click's way into the page, then three bridge round trips:
  full screen, menu bar, lock; the bridge answers the full-screen request once the
  window manager has been asked, it does not wait for the transition). After the
  last one the grab thread connects and grabs in a few ms. The rest above the
  commands alone is the parent's side: spawning from a large process (see "Parent
  CPU per lock") and the recovery file, written and flushed before the first
  setting changes and once more with the inhibitor.

## Reproduce

    scripts/bench.sh            # installs nothing beyond scripts/deps.sh; builds; full form
    scripts/bench.sh --short    # the form that CTest runs as bench.short (report in build/bench/)
    python3 bench/run_bench.py --build-dir build --out /tmp/benchmarks.md
    python3 bench/run_bench.py --build-dir build --startup-only 5   # the judged start-up and
                                # memory alone, five alternations, printed (for one change)

Where start-up time goes, from a benchmark build's marks (never a user's build):

    cmake -S . -B build-trace -G Ninja -DBRIXEL_STARTUP_TRACE=ON
    cmake --build build-trace --target brixel brixel-app bench-paint-probe bench-ref-host
    python3 bench/trace_startup.py --build-dir build-trace --host-build build -n 5

A `performance.mark()` put in the page for a look inside it shows up in that table's
marks as `page.NAME` (add its row to `STEPS` in bench/trace_startup.py).

## Raw figures

```json
{raw_lines}
```
"""


def startup_only(build_dir, runs):
    """The judged start-up and memory figures alone, for measuring one change quickly."""
    bench = Bench(build_dir, dict(PROFILES["full"], start_runs=runs))
    try:
        paint, memory = bench.start_up_and_memory(only=("brixel", "reference"))
    finally:
        bench.close()
    pss = lambda key: median([m["pss_kib"] for m in memory[key]])
    print(f"start-up {median(paint['brixel']):.0f} / {median(paint['reference']):.0f} ms"
          f" = {ratio(median(paint['brixel']), median(paint['reference'])):.3f}x;"
          f" memory {pss('brixel') / 1024:.1f} / {pss('reference') / 1024:.1f} MiB"
          f" = {ratio(pss('brixel'), pss('reference')):.3f}x")
    print("brixel ms: " + " ".join(f"{v:.0f}" for v in paint["brixel"]))
    print("reference ms: " + " ".join(f"{v:.0f}" for v in paint["reference"]))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--short", action="store_true", help="fewer runs, shorter idle window")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--out", help="write the report (Markdown) here")
    parser.add_argument("--startup-only", type=int, metavar="N",
                        help="only the judged start-up and memory, N alternations of the program"
                             " and the reference host; nothing written")
    args = parser.parse_args()
    if args.startup_only:
        return startup_only(os.path.abspath(args.build_dir), args.startup_only)
    profile_name = "short" if args.short else "full"
    profile = PROFILES[profile_name]
    build_dir = os.path.abspath(args.build_dir)

    started, load_before = time.monotonic(), os.getloadavg()[0]
    bench = Bench(build_dir, profile)
    try:
        bench.page_weight()
        bench.start_up_and_memory()
        bench.lock_figures()
        bench.click_figures()
        bench.settings_steps()
    finally:
        bench.close()
    rows = build_rows(bench.raw)
    print(table(rows))
    log(startup_check(bench.raw["first_paint_ms"], last_release()))
    if args.out:
        text = report(rows, bench.raw, machine(), profile_name, profile, load_before,
                      os.getloadavg()[0], time.monotonic() - started)
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with open(args.out, "w") as f:
            f.write(text)
        log(f"report written to {args.out}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchmarkBroken as broken:
        log(f"benchmark broken: {broken}")
        sys.exit(1)
