"""The real program as a user of its own (not root, whom the limit spares) under a
process limit (`ulimit -u`), from one so low that WebKit cannot start its page to one
the program barely notices: at every limit no value is lost, the program never
aborts once its page is up, and every line is true. A read that cannot be made
leaves its key on (and the line says so) or refuses the lock; a thread that cannot
start refuses the lock with its own reason."""

import os
import re
import signal
import subprocess
import unittest

import settings_support as s
from harness import BRIXEL, TEST_HOST, Program, TestHost, desktop, wait_until

# Each limit counts every thread of the user: the program's, its web and network
# processes', and each settings child's.
# Where each outcome begins depends on the machine (the readers run one per core);
# these span them on 2 to 16 cores.
LIMITS = [30, 40, 50, 60, 70, 75, 80, 82, 84, 86, 88, 90, 100, 120]
# The reasons a lock may be refused for here, each with the line that says so.
REASONS = {
    "settings_unreadable": "[Brixel] lock refused: the desktop settings cannot be read",
    "thread_unavailable": "[Brixel] lock refused: a thread it needs could not be started",
    "record_unwritable": "[Brixel] lock refused: the recovery file cannot be written",
}


class LimitedHost(TestHost):
    """The test host as `uid`, under a process limit; `loaded` tells whether its page
    came up (WebKit may end the program before, when it cannot make a thread)."""

    def __init__(self, env, uid, limit):
        Program.__init__(self, ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                                "prlimit", f"--nproc={limit}:{limit}", TEST_HOST], env, stdin=subprocess.PIPE)
        self._next = 1
        self.events = []
        try:
            self.wait_loaded(60)
            self.loaded = True
        except (RuntimeError, TimeoutError):  # ended, or waiting for a page that never came
            self.loaded = False


def processes_of(uid):
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.stat(f"/proc/{name}").st_uid == uid:
                    out.append(int(name))
            except OSError:
                pass
    return out


class ProcessLimitTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to run the program as a user of its own")
        # A user no one else has, so the limit counts this program alone.
        self.uid = 40000 + os.getpid() % 20000
        self.assertEqual(processes_of(self.uid), [])
        self.addCleanup(self.end_user_processes)

    def end_user_processes(self):
        for pid in processes_of(self.uid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    @staticmethod
    def uncaught(host):
        """Lines of an exception of ours that nothing caught."""
        return [l for l in host.stderr_lines if "terminate called" in l]

    def run_at(self, limit):
        x, home = desktop(self)
        home.live_inhibitor()
        env = home.env(x.display)
        s.seed_user_values(env)
        before = s.get_all(env)
        subprocess.run(["chown", "-R", f"{self.uid}:{self.uid}", home.root], check=True)
        host = LimitedHost(env, self.uid, limit)
        self.addCleanup(host.stop)
        if not host.loaded:
            # WebKit could not make a thread or a process of its own: it ended the
            # program with its own error (or an abort), or waits for a page that never
            # comes, before any lock could change anything.
            host.stop()
            self.assertFalse(self.uncaught(host))
            self.assertEqual(s.get_all(env), before)
            self.assertFalse(os.path.exists(home.state_file))
            return "no page"
        try:
            answer = host.js("return await window.brixel.invoke('lock');", timeout=120)
            info = host.js("return await window.brixel.invoke('lock_info');", timeout=60)
            locked = s.get_all(env)
            host.js("await window.brixel.invoke('unlock');", timeout=60)
        except (RuntimeError, TimeoutError, BrokenPipeError):
            # WebKit ended the program mid-way (a thread it could not make): the crash
            # watcher gives back whatever the lock had switched off.
            host.stop()
            self.assertFalse(self.uncaught(host))
            self.assertTrue(wait_until(lambda: not os.path.exists(home.state_file), 60),
                            "the record outlived the program by a minute:\n" +
                            "\n".join(host.stderr_lines[-30:]))
            self.assertEqual(s.get_all(env), before)
            return "ended by WebKit, healed"
        host.proc.stdin.close()
        status = host.proc.wait(60)
        host.stop()
        lines = host.brixel_lines()
        # Never an abort: the program ends as asked.
        self.assertEqual(status, 0, "\n".join(host.stderr_lines[-30:]))
        self.assertFalse(self.uncaught(host))
        if answer == "no_permission":
            self.assertIn(info["refusal"], REASONS)
            self.assertIn(REASONS[info["refusal"]], lines)
            self.assertEqual(locked, before)  # refused with nothing changed
        else:
            self.assertEqual(answer, "ok", lines)
            self.assertIsNone(info["refusal"])
            left_on = next((l for l in lines if "settings whose read failed" in l), None)
            named = set(re.findall(r"(org\.gnome\.[\w.-]+) ([\w-]+)", left_on or ""))
            for key in s.ALL_KEYS:
                if key in named:  # never suspended, so never at risk
                    self.assertEqual(locked[key], before[key], key)
            disabled = int(next(l for l in lines if re.match(r"\[Brixel\] disabled \d+ gnome shortcuts", l)).split()[2])
            # A write that could not start is named as failed, not counted as done.
            failed = next((int(l.split()[3]) for l in lines
                           if re.match(r"\[Brixel\] could not disable \d+ gnome shortcuts", l)), 0)
            # Every shortcut this GNOME has (not the terminal key of newer ones): switched
            # off, left on unread, or named as failed.
            self.assertEqual(disabled + failed + len([k for k in named if k in s.CLEARED]),
                             len(s.CLEARED) - 1, lines)
        # No value lost: back now, or owed in the record and given back by the next start.
        if os.path.exists(home.state_file):
            self.assertTrue(any(l.startswith("[Brixel] could not give back ") for l in lines), lines)
            # As the same user: the record's folder is that user's own.
            healed = subprocess.run(["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups",
                                     BRIXEL, "--restore"], env=env, capture_output=True, text=True, timeout=120)
            self.assertEqual(healed.returncode, 0, healed.stderr)
        self.assertEqual(s.get_all(env), before)
        if answer != "ok":
            return info["refusal"]
        return f"ok, {len(named)} left on" if named else "ok"

    def test_no_value_is_lost_and_no_exception_of_ours_goes_uncaught_at_any_limit(self):
        seen = {}
        for limit in LIMITS:
            with self.subTest(limit=limit):
                seen[limit] = self.run_at(limit)
        print("outcome by process limit:", seen)


if __name__ == "__main__":
    unittest.main()
