"""How Brixel starts and ends, judged from outside: the command line, one Brixel per
session (with and without a session bus), every way out of a lock (signals, the
window manager's close, a kill followed by the login-time `brixel --restore`), two
Brixels sharing one recovery file, a page that stops answering, the window's place
after each unlock, and the descriptors children inherit. The real program under
Xvfb with openbox and keyfile gsettings."""

import configparser
import json
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import proc_reader
from harness import BRIXEL, BUILD_DIR, Program, given_back
from lock_helpers import PROBE, Probe
from page_driver import Page
from settings_support import CLEARED
from reliability_support import (TestHost, User, XServer, count_lines, differences, inhibitors,
                                 js_call, long_press, session_open, wait_until, web_processes)

AUTOSTART_ENTRY = os.path.join(BUILD_DIR, "packaging", "com.brixel.app-restore.desktop")
BOTH_FREE = {"MASTER_POINTER": "SUCCESS", "MASTER_KEYBOARD": "SUCCESS"}
FALLBACK_LINE = "[Brixel] the page did not answer the long press; ending the lock"


def autostart_command():
    """The command line the desktop runs at login, from the installed entry."""
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(AUTOSTART_ENTRY)
    return shlex.split(parser["Desktop Entry"]["Exec"])


def brixel_windows(x):
    return x.run("xdotool", "search", "--onlyvisible", "--name", "^Brixel$").stdout.split()


def geometry(x, window):
    """(x, y, width, height) of a window's client area, as any X client sees it."""
    out = x.run("xdotool", "getwindowgeometry", "--shell", window).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))


class CommandLineTest(unittest.TestCase):
    """Without a display at all: any attempt at a window would fail loudly."""

    def setUp(self):
        self.user = User()
        self.env = self.user.home.env(None, DISPLAY=None)

    def tearDown(self):
        self.user.close()

    def run_brixel(self, *args):
        return subprocess.run([BRIXEL, *args], env=self.env, capture_output=True, text=True, timeout=30)

    def test_version_help_and_restore_end_at_once_without_a_window(self):
        version = self.run_brixel("--version")
        self.assertEqual((version.returncode, version.stdout, version.stderr), (0, "Brixel 1.0.1\n", ""))

        shown = self.run_brixel("--help")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertTrue(shown.stdout.startswith("Usage:\n  brixel [OPTION"), shown.stdout)
        for option in ("--help", "--version", "--restore"):
            self.assertIn(option, shown.stdout)

        # Nothing to heal: nothing said, nothing changed.
        restore = self.run_brixel("--restore")
        self.assertEqual((restore.returncode, restore.stdout, restore.stderr), (0, "", ""))
        self.assertEqual(differences(self.user.start, self.user.settings_now()), {})

        refused = self.run_brixel("--no-such-option")
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("--no-such-option", refused.stderr)


class SessionBus:
    """A private session bus for one test."""

    def __init__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class SingleInstanceTest(unittest.TestCase):
    def setUp(self):
        self.x = XServer()
        self.user = User()
        self.programs = []

    def tearDown(self):
        for program in reversed(self.programs):
            program.stop()
            program.proc.stdout.close()
            program.proc.stderr.close()
        self.user.close()
        self.x.close()

    def start(self, env):
        program = Program([BRIXEL], env)
        self.programs.append(program)
        return program

    def test_without_a_session_bus_a_second_start_says_why_it_exits(self):
        env = self.user.env(self.x.display)
        first = self.start(env)
        self.assertTrue(wait_until(lambda: brixel_windows(self.x), timeout=30))
        second = self.start(env)
        self.assertEqual(second.proc.wait(30), 1)
        second.stop()
        self.assertEqual(second.brixel_lines(), [
            f"[Brixel] Brixel is already running (pid {first.proc.pid}); without a session bus it "
            "cannot be asked to show its window, so this start exits "
            f"({self.user.home.root}/.local/state/brixel/instance.lock is locked)"])
        self.assertEqual(len(brixel_windows(self.x)), 1)
        self.assertIsNone(first.proc.poll())

        # Once the first has ended, however it ended, the next start is the one Brixel.
        first.proc.kill()
        first.proc.wait(10)
        third = self.start(env)
        self.assertTrue(wait_until(lambda: brixel_windows(self.x), timeout=30))
        self.assertIsNone(third.proc.poll())

    def test_with_a_session_bus_a_second_start_shows_the_running_window(self):
        bus = SessionBus()
        self.addCleanup(bus.close)
        env = self.user.env(self.x.display, DBUS_SESSION_BUS_ADDRESS=bus.address)
        first = self.start(env)
        [window] = wait_until(lambda: brixel_windows(self.x), timeout=30)
        self.x.run("xdotool", "windowminimize", "--sync", window, check=True)
        self.assertEqual(brixel_windows(self.x), [])

        second = self.start(env)
        self.assertEqual(second.proc.wait(30), 0)
        second.stop()
        self.assertEqual(second.stderr_lines, [])
        self.assertEqual(wait_until(lambda: brixel_windows(self.x), timeout=10), [window])
        self.assertIsNone(first.proc.poll())


class EndingWhileLockedTest(unittest.TestCase):
    """Every way the program ends while locked gives everything back first."""

    def setUp(self):
        self.x = XServer()
        self.user = User()
        self.probe = Probe(self.x)

    def tearDown(self):
        for pid in inhibitors(self.user.home):
            os.kill(pid, signal.SIGKILL)
        self.user.close()
        self.x.close()

    def locked_host(self):
        host = TestHost(self.user.env(self.x.display))
        self.addCleanup(host.stop)
        self.assertEqual(host.js(js_call("lock"), timeout=60), {"ok": True, "value": "ok"})
        self.assertTrue(session_open(self.user.home))
        self.assertNotEqual(differences(self.user.start, self.user.settings_now()), {})
        self.assertEqual(len(inhibitors(self.user.home)), 1)
        self.assertNotEqual(self.probe.try_grab(), BOTH_FREE)
        return host

    def assert_everything_back(self, host):
        self.assertEqual(differences(self.user.start, self.user.settings_now()), {})
        self.assertFalse(session_open(self.user.home), "the recovery file is still there")
        self.assertTrue(wait_until(lambda: inhibitors(self.user.home) == [], timeout=10),
                        "the power-key inhibitor outlived the program")
        self.assertTrue(wait_until(lambda: self.probe.try_grab() == BOTH_FREE, timeout=10))
        self.assertEqual(count_lines(host, "restored power-button-action="), 1)

    def test_a_termination_signal_ends_the_lock_then_the_program_by_that_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                host = self.locked_host()
                host.proc.send_signal(sig)
                self.assertEqual(host.proc.wait(60), -sig)
                host.stop()
                self.assert_everything_back(host)

    def test_the_window_managers_close_ends_the_lock_then_the_program(self):
        host = self.locked_host()
        [window] = brixel_windows(self.x)
        self.x.run(PROBE, "close", window, check=True)
        self.assertEqual(host.proc.wait(60), 0)
        host.stop()
        self.assert_everything_back(host)
        self.assertNotIn("AddressSanitizer", "\n".join(host.stderr_lines))

    def test_a_kill_is_healed_by_the_login_time_restore_without_starting_brixel(self):
        command = autostart_command()
        self.assertEqual(command, ["brixel", "--restore"])
        env = self.user.env(None, DISPLAY=None)  # at login, before any window
        env["PATH"] = BUILD_DIR + ":" + env["PATH"]

        # While a Brixel holds its lock, the command changes nothing of it.
        host = self.locked_host()
        with open(self.user.home.state_file, "rb") as f:
            recorded = f.read()
        suspended = self.user.settings_now()
        quiet = subprocess.run(command, env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual((quiet.returncode, quiet.stdout, quiet.stderr), (0, "", ""))
        with open(self.user.home.state_file, "rb") as f:
            self.assertEqual(f.read(), recorded)
        self.assertEqual(self.user.settings_now(), suspended)
        self.assertNotEqual(self.probe.try_grab(), BOTH_FREE)

        state = json.loads(recorded)
        kill_crash_watcher(host)
        host.proc.kill()
        self.assertEqual(host.proc.wait(30), -signal.SIGKILL)
        host.stop()
        self.assertNotEqual(differences(self.user.start, self.user.settings_now()), {})

        healed = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual((healed.returncode, healed.stdout), (0, ""))
        cleared = [e for e in state["shortcuts"] if (e["schema"], e["key"]) in CLEARED]
        self.assertEqual(healed.stderr.splitlines(), [
            f"[Brixel] dirty exit detected (writer pid {state['pid']} not running); restoring state",
            f"[Brixel] self-heal restored xkb, overlay-key, power-action, and "
            f"{len(cleared)} shortcuts; {len(state['shortcuts']) - len(cleared)} window-manager "
            "preferences"])
        self.assertEqual(differences(self.user.start, self.user.settings_now()), {})
        self.assertFalse(session_open(self.user.home))
        self.assertTrue(wait_until(lambda: inhibitors(self.user.home) == [], timeout=10))

        again = subprocess.run(command, env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual((again.returncode, again.stdout, again.stderr), (0, "", ""))


def kill_crash_watcher(host):
    """Ends the lock's crash watcher, which would heal at once: these tests show
    what heals when it is gone too."""
    for pid, _, state in proc_reader.children(host.proc.pid):
        if state != "Z" and b"--watch" in (proc_reader.read(pid, "cmdline") or b""):
            os.kill(pid, signal.SIGKILL)


class SharedRecoveryFileTest(unittest.TestCase):
    """Two Brixels of one user (two sessions, each with its own runtime directory)
    share one recovery file: neither may overwrite the other's."""

    def setUp(self):
        self.x = XServer()
        self.user = User()
        self.runtime = [tempfile.mkdtemp(prefix="brixel-run-") for _ in range(2)]
        self.hosts = [TestHost(self.user.env(self.x.display, XDG_RUNTIME_DIR=r)) for r in self.runtime]

    def tearDown(self):
        for host in self.hosts:
            host.stop()
        for pid in inhibitors(self.user.home):
            os.kill(pid, signal.SIGKILL)
        for r in self.runtime:
            shutil.rmtree(r, ignore_errors=True)
        self.user.close()
        self.x.close()

    def test_a_live_lock_is_left_alone_and_a_dead_ones_file_is_healed_before_the_next_lock(self):
        first, second = self.hosts
        self.assertEqual(first.js(js_call("lock"), timeout=60)["value"], "ok")
        with open(self.user.home.state_file, "rb") as f:
            recorded = f.read()

        # The second is refused while the first lives, and the first's file stays as it was.
        self.assertEqual(second.js(js_call("lock"), timeout=60), {"ok": True, "value": "no_permission"})
        # The line comes before the answer, but the reader of the host's stderr may
        # not have seen it yet.
        self.assertTrue(second.wait_for_line(f"[Brixel] Brixel (pid {first.proc.pid}) holds a lock "
                                             "on this desktop; this lock is refused", timeout=30),
                        second.brixel_lines())
        with open(self.user.home.state_file, "rb") as f:
            self.assertEqual(f.read(), recorded)

        # The first dies while locked; the second, running all along, locks next.
        kill_crash_watcher(first)
        first.proc.kill()
        first.proc.wait(30)
        self.assertEqual(second.js(js_call("lock"), timeout=120), {"ok": True, "value": "ok"})
        self.assertTrue(second.wait_for_line(f"[Brixel] dirty exit detected (writer pid "
                                             f"{first.proc.pid} not running); restoring state",
                                             timeout=30), second.brixel_lines())
        with open(self.user.home.state_file) as f:
            self.assertEqual(json.load(f)["pid"], second.proc.pid)
        self.assertTrue(wait_until(lambda: len(inhibitors(self.user.home)) == 1, timeout=10),
                        "the dead one's inhibitor still runs")
        self.assertEqual(second.js(js_call("unlock"), timeout=60), {"ok": True, "value": None})
        self.assertTrue(given_back(second))  # the restore runs on after the answer

        # Every one of the user's own values is back, none of the first's suspended ones.
        self.assertEqual(differences(self.user.start, self.user.settings_now()), {})
        self.assertFalse(session_open(self.user.home))
        self.assertTrue(wait_until(lambda: inhibitors(self.user.home) == [], timeout=10))


class WindowAfterUnlockTest(unittest.TestCase):
    """The real page over the real bridge, entered and left as a user does."""

    def setUp(self):
        self.x = XServer()
        self.user = User()
        self.probe = Probe(self.x)
        self.page = Page(self.x, self.user.home, stub=False)
        self.addCleanup(self.page.close)
        if self.page.snapshot()["help"]:  # the first run's help sits over the button
            self.page.click(".help-overlay .cta-button")
            self.assertTrue(wait_until(lambda: not self.page.snapshot()["help"]))
        self.host = self.page.host

    def tearDown(self):
        for pid in inhibitors(self.user.home):
            os.kill(pid, signal.SIGKILL)
        self.user.close()
        self.x.close()

    def enter(self):
        self.page.click(".container > .cta-button")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "locked", 60),
                        self.host.brixel_lines()[-10:])
        self.assertTrue(self.page.wait_fullscreen(True))

    def assert_centred(self):
        def centred():
            x, y, width, height = geometry(self.x, self.page.wid)
            return (width, height) == (400, 460) and abs(x + width / 2 - 640) <= 40 \
                and abs(y + height / 2 - 400) <= 40
        self.assertTrue(wait_until(centred, timeout=10), geometry(self.x, self.page.wid))
        # Still there a moment later: no late restore of the window manager moved it.
        time.sleep(0.5)
        self.assertTrue(centred(), geometry(self.x, self.page.wid))

    def test_the_window_comes_back_to_the_centre_after_every_long_press(self):
        self.assert_centred()
        for cycle in range(3):
            with self.subTest(cycle=cycle):
                self.enter()
                long_press(self.x, hold=2.3)
                self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "idle", 60))
                self.assertTrue(self.page.wait_fullscreen(False))
                self.assert_centred()
        self.assertTrue(given_back(self.host))  # the last restore runs on after the unlock
        self.assertEqual(count_lines(self.host, "restored power-button-action="), 3)
        self.assertNotIn(FALLBACK_LINE, self.host.brixel_lines())

    def test_a_page_that_never_answers_the_long_press_still_gets_everything_back(self):
        self.enter()
        [web] = web_processes(self.host.proc.pid)
        os.kill(web, signal.SIGSTOP)
        try:
            long_press(self.x, hold=2.3)
            self.assertTrue(self.host.wait_for_line(FALLBACK_LINE, timeout=30))
            self.assertTrue(wait_until(lambda: not session_open(self.user.home), timeout=30))
            self.assertEqual(differences(self.user.start, self.user.settings_now()), {})
            self.assertTrue(wait_until(lambda: inhibitors(self.user.home) == [], timeout=10))
            self.assertTrue(wait_until(lambda: self.probe.try_grab() == BOTH_FREE, timeout=10))
            window = wait_until(lambda: (w := self.host.window()) and not w["fullscreen"] and w)
            self.assertTrue(window, self.host.window())
            self.assertTrue(window["menu_visible"])
            self.assert_centred()
        finally:
            os.kill(web, signal.SIGCONT)
        # The page catches up and sends its own unlock, which finds nothing to do.
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "idle", 30))
        time.sleep(1)
        self.assertEqual(count_lines(self.host, "restored power-button-action="), 1)
        self.assertIsNone(self.host.proc.poll())


RECORDING_STAND_IN = """#!/usr/bin/python3 -S
import json, os, signal, sys
fds = sorted(int(f) for f in os.listdir("/proc/self/fd") if os.path.exists("/proc/self/fd/" + f))
with open({log!r}, "a") as f:
    f.write(json.dumps([{name!r}, fds]) + "\\n")
{then}
"""


class InheritedDescriptorsTest(unittest.TestCase):
    def test_children_get_only_their_three_standard_streams(self):
        x, user = XServer(), User(inhibitor=False)
        self.addCleanup(x.close)
        self.addCleanup(user.close)
        log = os.path.join(user.home.root, "descriptors.log")
        # The programs themselves (`command -v kill` would name the shell's builtin).
        real = {name: shutil.which(name) for name in ("gsettings", "kill")}
        self.assertTrue(all(real.values()), real)
        for name, then in (("gsettings", f"os.execv({real['gsettings']!r}, [{real['gsettings']!r}] + sys.argv[1:])"),
                           ("kill", f"os.execv({real['kill']!r}, [{real['kill']!r}] + sys.argv[1:])"),
                           ("systemd-inhibit", "signal.pause()"),
                           ("xdg-open", "sys.exit(0)")):
            user.home.stand_in(name, RECORDING_STAND_IN.format(log=log, name=name, then=then))

        # A descriptor left open by whoever started us, as launchers sometimes do.
        leaked_read, leaked_write = os.pipe()
        self.addCleanup(os.close, leaked_read)
        host = TestHost(user.env(x.display), pass_fds=(leaked_write,))
        os.close(leaked_write)
        self.addCleanup(host.stop)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in inhibitors(user.home)])
        # Every settings call goes through a Python stand-in here, one after another:
        # on a busy machine the lock and the unlock take minutes, not seconds.
        self.assertEqual(host.js(js_call("lock"), timeout=240)["value"], "ok")
        self.assertEqual(host.js(js_call("unlock"), timeout=240)["ok"], True)
        self.assertTrue(given_back(host))
        self.assertTrue(wait_until(lambda: inhibitors(user.home) == [], timeout=10),
                        "the inhibitor outlived the unlock")
        self.assertEqual(host.js(js_call("open_url", {"url": "https://example.com/"}))["ok"], True)
        self.assertTrue(wait_until(lambda: os.path.exists(log) and '"xdg-open"' in open(log).read()))

        with open(log) as f:
            records = [json.loads(line) for line in f]
        self.assertEqual({name for name, _ in records}, {"gsettings", "kill", "systemd-inhibit", "xdg-open"})
        self.assertEqual([r for r in records if r[1] != [0, 1, 2]], [])


if __name__ == "__main__":
    unittest.main()
