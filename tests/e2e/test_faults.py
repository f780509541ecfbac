"""Faults while locked, each with what a user would expect afterwards: the page's
web process killed, the X server gone, the state directory unwritable, and
`gsettings` or `kill` missing from the search path. The real program under Xvfb
with openbox and keyfile gsettings."""

import os
import shutil
import signal
import tempfile
import time
import unittest

from lock_helpers import Probe
from reliability_support import (TestHost, User, XServer, count_lines, differences, inhibitors,
                                 js_call, long_press, session_open, wait_until, web_processes)

ENTER = """const b = [...document.querySelectorAll("button")]
  .find((e) => e.textContent.includes("Enter Brixel"));
if (!b) return false;
b.click();
return true;"""


def path_without(*names):
    """A directory of links to every program on PATH except `names`."""
    link_dir = tempfile.mkdtemp(prefix="brixel-path-")
    for d in os.environ.get("PATH", "/usr/bin:/bin").split(":"):
        if not os.path.isdir(d):
            continue
        for entry in os.listdir(d):
            target = os.path.join(d, entry)
            link = os.path.join(link_dir, entry)
            if entry in names or os.path.lexists(link) or not os.access(target, os.X_OK):
                continue
            os.symlink(target, link)
    return link_dir


class Locked:
    """One program under test, with helpers to lock and end the lock as a user does."""

    def __init__(self, case, x, user, **env):
        self.case, self.x, self.user = case, x, user
        self.host = TestHost(user.env(x.display, **env))

    def lock_through_page(self):
        grabs = count_lines(self.host, "X11 input grab active")
        self.case.assertTrue(wait_until(lambda: self.host.js(ENTER), timeout=20))
        self.case.assertTrue(
            wait_until(lambda: count_lines(self.host, "X11 input grab active") > grabs, timeout=60),
            "\n".join(self.host.brixel_lines()[-15:]))

    def grabbed(self):
        return "ALREADY_GRABBED" in Probe(self.x).try_grab().values()

    def stop(self):
        self.host.stop()


class FaultTest(unittest.TestCase):
    def setUp(self):
        self.x = XServer()
        self.addCleanup(lambda: self.x.close())  # the display a test has at its end
        self.user = User()
        self.addCleanup(self.user.close)
        self.addCleanup(self.end_inhibitors)
        self.cleanup = []
        self.addCleanup(self.run_cleanup)

    def run_cleanup(self):
        for action in reversed(self.cleanup):
            action()

    def end_inhibitors(self):
        for pid in inhibitors(self.user.home):
            os.kill(pid, signal.SIGKILL)

    def start(self, **env):
        program = Locked(self, self.x, self.user, **env)
        self.cleanup.append(program.stop)
        return program

    def assert_restored(self, program):
        self.assertFalse(session_open(self.user.home))
        self.assertEqual(differences(self.user.start, self.user.settings_now()), {})
        self.assertTrue(wait_until(lambda: inhibitors(self.user.home) == [], timeout=10),
                        "the power-key inhibitor outlived the lock")
        self.assertFalse(program.grabbed())

    def test_web_process_killed_while_locked(self):
        program = self.start()
        program.lock_through_page()
        self.assertTrue(program.grabbed())
        self.assertTrue(session_open(self.user.home))
        [web] = web_processes(program.host.proc.pid)
        os.kill(web, signal.SIGKILL)

        # A new page comes up; the lock keeps its grab until the long press.
        self.assertTrue(program.host.wait_for_line("web process terminated; reloading the page"))
        self.assertTrue(wait_until(lambda: web_processes(program.host.proc.pid) not in ([], [web]),
                                   timeout=30))
        self.assertTrue(wait_until(lambda: program.host.js(
            "return document.readyState === 'complete' && !!window.brixel;"), timeout=30))
        time.sleep(0.5)
        self.assertTrue(program.grabbed())
        self.assertTrue(session_open(self.user.home))

        # The long press ends it with every setting back and the window as before.
        long_press(self.x)
        self.assertTrue(wait_until(lambda: not session_open(self.user.home) and not program.grabbed(),
                                   timeout=60))
        self.assert_restored(program)
        window = wait_until(lambda: (w := program.host.window()) and not w["fullscreen"] and w)
        self.assertTrue(window, program.host.window())
        self.assertTrue(window["menu_visible"])

        # The new page locks and its long press ends the lock as before.
        program.lock_through_page()
        long_press(self.x)
        self.assertTrue(wait_until(lambda: not session_open(self.user.home) and not program.grabbed(),
                                   timeout=60))
        self.assert_restored(program)

    def test_web_process_killed_during_the_long_press(self):
        program = self.start()
        program.lock_through_page()
        [web] = web_processes(program.host.proc.pid)
        self.x.run("xdotool", "mousedown", "1", check=True)
        time.sleep(1.0)
        os.kill(web, signal.SIGKILL)
        time.sleep(1.1)
        self.x.run("xdotool", "mouseup", "1", check=True)
        self.assertTrue(wait_until(lambda: not session_open(self.user.home) and not program.grabbed(),
                                   timeout=60))
        self.assertTrue(wait_until(lambda: program.host.js("return !!window.brixel;"), timeout=30))
        self.assert_restored(program)

    def x_server_gone_while_locked(self, **next_env):
        program = self.start()
        program.lock_through_page()
        self.assertTrue(session_open(self.user.home))
        self.x.xvfb.kill()
        self.x.xvfb.wait()
        # The program ends with its display; the recovery file stays behind.
        self.assertTrue(wait_until(lambda: program.host.proc.poll() is not None, timeout=30))
        self.assertNotEqual(differences(self.user.start, self.user.settings_now()), {})
        self.assertTrue(session_open(self.user.home))
        self.assertNotEqual(inhibitors(self.user.home), [])

        # The next start, on a new display, restores everything.
        self.x.close()
        self.x = XServer()
        again = self.start(**next_env)
        self.assertTrue(again.host.wait_for_line("dirty exit detected (writer pid "))
        self.assertTrue(again.host.wait_for_line("self-heal restored xkb, overlay-key, power-action, and "))
        self.assert_restored(again)

    def test_x_server_gone_while_locked(self):
        self.x_server_gone_while_locked()

    def test_x_server_gone_and_the_next_start_has_no_kill(self):
        link_dir = path_without("kill")
        self.cleanup.append(lambda: shutil.rmtree(link_dir, ignore_errors=True))
        self.x_server_gone_while_locked(PATH=self.user.home.bin + ":" + link_dir)

    def test_state_directory_unwritable(self):
        blocker = os.path.join(self.user.home.root, "not-a-directory")
        with open(blocker, "w") as f:
            f.write("x")
        occupied = os.path.join(self.user.home.root, "occupied")
        os.makedirs(os.path.join(occupied, "brixel", "dirty.json", "inside"))
        # Root ignores permission bits, so the directory is made unusable by its shape:
        # a file where a directory should be, and a directory where the file goes.
        for state_home in (os.path.join(blocker, "state"), occupied):
            with self.subTest(state_home=state_home):
                program = self.start(XDG_STATE_HOME=state_home)
                program.lock_through_page()
                self.assertTrue(program.grabbed())
                lines = program.host.stderr_lines
                self.assertEqual([l for l in lines if "dirty" in l or "json" in l], [])
                long_press(self.x)
                self.assertTrue(wait_until(lambda: not program.grabbed() and count_lines(
                    program.host, "restored power-button-action=") == 1, timeout=60))
                self.assertEqual(differences(self.user.start, self.user.settings_now()), {})
                self.assertTrue(wait_until(lambda: inhibitors(self.user.home) == [], timeout=10))
                self.assertEqual(program.host.proc.poll(), None)
                program.stop()

    def test_gsettings_or_kill_missing(self):
        for missing in ("gsettings", "kill"):
            with self.subTest(missing=missing):
                link_dir = path_without(missing)
                self.cleanup.append(lambda d=link_dir: shutil.rmtree(d, ignore_errors=True))
                program = self.start(PATH=self.user.home.bin + ":" + link_dir)
                answer = program.host.js(js_call("lock"), timeout=60)
                self.assertEqual(answer, {"ok": True, "value": "ok"})
                self.assertTrue(program.grabbed())
                answer = program.host.js(js_call("unlock"), timeout=60)
                self.assertEqual(answer, {"ok": True, "value": None})
                self.assertFalse(program.grabbed())
                self.assertIsNone(program.host.proc.poll())
                lines = program.host.brixel_lines()
                if missing == "gsettings":
                    # Nothing could be changed, so nothing needs giving back; the
                    # status lines say why.
                    self.assertTrue(any("disabled gnome overlay-key (status=" in l and "exit status: 0" not in l
                                        for l in lines), lines)
                    self.assertIn("[Brixel] disabled 0 gnome shortcuts", lines)
                self.assertEqual(differences(self.user.start, self.user.settings_now()), {})
                self.assertFalse(session_open(self.user.home))
                self.assertTrue(wait_until(lambda: inhibitors(self.user.home) == [], timeout=10),
                                "the power-key inhibitor outlived the lock")
                program.stop()


if __name__ == "__main__":
    unittest.main()
