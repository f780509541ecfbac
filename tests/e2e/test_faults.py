"""Faults while locked, each with what a user would expect afterwards: the page's
web process killed, the X server gone, the state directory unwritable, `gsettings`
or `kill` missing from the search path, and a settings store that fails the unlock
(no writes, its folder a file, a full disk, its file a folder). The real program
under Xvfb with openbox and keyfile gsettings."""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import given_back
from lock_helpers import Probe
import proc_reader
from reliability_support import (TestHost, User, XServer, children, count_lines, differences,
                                 inhibitors, js_call, long_press, session_open, wait_until,
                                 web_processes)

ENTER = """const b = [...document.querySelectorAll("button")]
  .find((e) => e.textContent.includes("Lock Keyboard and Mouse"));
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

    def let_go(self, timeout=10):
        """True once the input is free: the unlock answers before the grab thread
        has let go of the devices (it waits for held keys to come up)."""
        return wait_until(lambda: not self.grabbed(), timeout=timeout)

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
        self.assertTrue(program.let_go())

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

    def watcher_of(self, program):
        found = [pid for pid, _, state in children(program.host.proc.pid)
                 if state != "Z" and b"--watch" in (proc_reader.read(pid, "cmdline") or b"")]
        self.assertEqual(len(found), 1, "one crash watcher runs beside the lock")
        return found[0]

    def x_server_gone_while_locked(self, watcher_killed=False, **next_env):
        program = self.start()
        program.lock_through_page()
        self.assertTrue(session_open(self.user.home))
        if watcher_killed:
            os.kill(self.watcher_of(program), signal.SIGKILL)
        self.x.xvfb.kill()
        self.x.xvfb.wait()
        self.assertTrue(wait_until(lambda: program.host.proc.poll() is not None, timeout=30))
        if not watcher_killed:
            # The program ends with its display; its watcher gives everything back.
            self.assertTrue(wait_until(lambda: not session_open(self.user.home) and differences(
                self.user.start, self.user.settings_now()) == {}, timeout=30))
            self.assertTrue(wait_until(lambda: inhibitors(self.user.home) == [], timeout=10))
            return
        # Without a watcher the recovery file stays behind, and the next start, on a
        # new display, restores everything.
        self.assertNotEqual(differences(self.user.start, self.user.settings_now()), {})
        self.assertTrue(session_open(self.user.home))
        self.assertNotEqual(inhibitors(self.user.home), [])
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
        self.x_server_gone_while_locked(watcher_killed=True, PATH=self.user.home.bin + ":" + link_dir)

    def test_state_directory_unwritable(self):
        blocker = os.path.join(self.user.home.root, "not-a-directory")
        with open(blocker, "w") as f:
            f.write("x")
        occupied = os.path.join(self.user.home.root, "occupied")
        os.makedirs(os.path.join(occupied, "brixel", "dirty.json", "inside"))
        # Root ignores permission bits, so the directory is made unusable by its shape:
        # a file where a directory should be, and a directory where the file goes.
        # No record, no lock: nothing is grabbed and nothing changes.
        cases = [(os.path.join(blocker, "state"), "cannot create the folder of the recovery file "
                  + os.path.join(blocker, "state", "brixel", "dirty.json") + ": Not a directory"),
                 (occupied, "cannot rename into place the recovery file "
                  + os.path.join(occupied, "brixel", "dirty.json") + ": Is a directory")]
        for state_home, line in cases:
            with self.subTest(state_home=state_home):
                program = self.start(XDG_STATE_HOME=state_home)
                answer = program.host.js(js_call("lock"), timeout=60)
                self.assertEqual(answer, {"ok": True, "value": "no_permission"})
                self.assertTrue(program.let_go())
                self.assertIn("[Brixel] " + line, program.host.brixel_lines())
                self.assertFalse(any("disabled gnome" in l for l in program.host.brixel_lines()))
                self.assertEqual(differences(self.user.start, self.user.settings_now()), {})
                self.assertEqual(inhibitors(self.user.home), [])
                self.assertEqual(program.host.proc.poll(), None)
                program.stop()

    def test_gsettings_or_kill_missing(self):
        for missing in ("gsettings", "kill"):
            with self.subTest(missing=missing):
                link_dir = path_without(missing)
                self.cleanup.append(lambda d=link_dir: shutil.rmtree(d, ignore_errors=True))
                program = self.start(PATH=self.user.home.bin + ":" + link_dir)
                answer = program.host.js(js_call("lock"), timeout=60)
                if missing == "gsettings":
                    # Nothing can be read, so nothing could be given back: no lock.
                    self.assertEqual(answer, {"ok": True, "value": "no_permission"})
                    info = program.host.js(js_call("lock_info"), timeout=60)
                    self.assertEqual(info["value"]["refusal"], "settings_unreadable")
                    self.assertIn("[Brixel] cannot read org.gnome.mutter overlay-key from the settings "
                                  "store; nothing was changed", program.host.brixel_lines())
                    self.assertTrue(program.let_go())
                else:
                    self.assertEqual(answer, {"ok": True, "value": "ok"})
                    self.assertTrue(program.grabbed())
                    answer = program.host.js(js_call("unlock"), timeout=60)
                    self.assertEqual(answer, {"ok": True, "value": None})
                    self.assertTrue(given_back(program.host))  # the restore runs on after the answer
                    self.assertTrue(program.let_go())
                self.assertIsNone(program.host.proc.poll())
                self.assertEqual(differences(self.user.start, self.user.settings_now()), {})
                self.assertFalse(session_open(self.user.home))
                self.assertTrue(wait_until(lambda: inhibitors(self.user.home) == [], timeout=10),
                                "the power-key inhibitor outlived the lock")
                program.stop()


def mount(*args):
    """Runs mount(8); the error text when it cannot (no privilege for it here)."""
    out = subprocess.run(["mount", *args], capture_output=True, text=True)
    return None if out.returncode == 0 else (out.stderr.strip() or "mount failed")


class StoreFaultTest(unittest.TestCase):
    """The settings store fails the unlock in four ways, each hiding the store as it
    was while locked and giving it back afterwards: the record is kept whole, no
    success is claimed, and the next start gives back all 54 values."""

    def setUp(self):
        self.x = XServer()
        self.addCleanup(self.x.close)

    def settings_dir(self, user):
        return os.path.join(user.home.root, ".config", "glib-2.0", "settings")

    # Each fault: applied after the lock; returns (undo, cleanup), or a reason it
    # cannot be made here.
    def no_writes(self, user):
        folder = self.settings_dir(user)
        error = mount("--bind", folder, folder)
        if error:
            return error
        if (error := mount("-o", "remount,ro,bind", folder)):
            subprocess.run(["umount", folder])
            return error
        return (lambda: subprocess.run(["umount", folder], check=True)), (lambda: None)

    def folder_is_a_file(self, user):
        folder = self.settings_dir(user)
        os.rename(folder, folder + ".away")
        with open(folder, "w") as f:
            f.write("not a folder")

        def undo():
            os.remove(folder)
            os.rename(folder + ".away", folder)
        return undo, (lambda: None)

    def full_disk(self, user):
        folder = self.settings_dir(user)
        keyfile = os.path.join(folder, "keyfile")
        with open(keyfile, "rb") as f:
            content = f.read()
        if (error := mount("-t", "tmpfs", "-o", "size=256k", "tmpfs", folder)):
            return error
        self.stack.callback(subprocess.run, ["umount", folder])
        with open(keyfile, "wb") as f:
            f.write(content)
        filler = os.path.join(folder, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass  # the disk is full
        finally:
            os.close(fd)
        return (lambda: os.remove(filler)), (lambda: None)

    def keyfile_is_a_folder(self, user):
        keyfile = os.path.join(self.settings_dir(user), "keyfile")
        os.rename(keyfile, keyfile + ".away")
        os.makedirs(os.path.join(keyfile, "inside"))

        def undo():
            shutil.rmtree(keyfile)
            os.rename(keyfile + ".away", keyfile)
        return undo, (lambda: None)

    def test_a_store_that_fails_the_unlock_keeps_the_record_and_heals_next_time(self):
        faults = [("no writes", self.no_writes), ("its folder a file", self.folder_is_a_file),
                  ("a full disk", self.full_disk), ("its file a folder", self.keyfile_is_a_folder)]
        for name, fault in faults:
            with self.subTest(fault=name), contextlib.ExitStack() as self.stack:
                self.one_fault(fault)

    def one_fault(self, fault):
        user = User()
        self.stack.callback(user.close)
        self.stack.callback(lambda: [os.kill(pid, signal.SIGKILL) for pid in inhibitors(user.home)])
        program = TestHost(user.env(self.x.display))
        self.stack.callback(program.stop)
        self.assertEqual(program.js(js_call("lock"), timeout=60), {"ok": True, "value": "ok"})
        with open(user.home.state_file, encoding="utf-8") as f:
            locked = json.load(f)
        made = fault(user)
        if isinstance(made, str):
            self.skipTest("this fault needs a mount, which cannot be made here: " + made)
        undo, cleanup = made
        self.stack.callback(cleanup)

        self.assertEqual(program.js(js_call("unlock"), timeout=120), {"ok": True, "value": None})
        self.assertTrue(given_back(program))  # the restore runs on after the answer
        lines = program.brixel_lines()
        # Nothing is claimed back; the line names what did not come back.
        for claim in ("restored overlay-key=", "restored xkb-options=",
                      "restored power-button-action=", "reset xkb-options"):
            self.assertFalse(any(claim in l for l in lines), (claim, lines[-8:]))
        self.assertIn("[Brixel] restored 0 gnome shortcuts", lines)
        failed = [l for l in lines if l.startswith("[Brixel] could not give back ")]
        self.assertEqual(len(failed), 1, lines[-8:])
        self.assertTrue(failed[0].endswith("; the recovery file keeps them for the next start"))
        print("\n  " + failed[0].split(" (")[0].replace("[Brixel] ", ""), end=" ", flush=True)
        with open(user.home.state_file, encoding="utf-8") as f:
            kept = json.load(f)
        self.assertEqual(kept["shortcuts"], locked["shortcuts"])
        for member in ("overlay_key", "xkb_options", "power_button_action"):
            self.assertEqual(kept[member], locked[member], member)
        self.assertNotIn("given_back", kept)

        # The store is back as it was while locked: the next start gives back all 54.
        undo()
        program.stop()
        started = time.monotonic()
        again = TestHost(user.env(self.x.display))
        self.stack.callback(again.stop)
        self.assertTrue(again.wait_for_line(
            "self-heal restored xkb, overlay-key, power-action, and 50 shortcuts", timeout=60),
            again.brixel_lines()[-6:])
        print(f"; healed by the next start in {time.monotonic() - started:.1f} s", end=" ", flush=True)
        self.assertFalse(os.path.exists(user.home.state_file))
        self.assertEqual(differences(user.start, user.settings_now()), {})
        again.stop()


if __name__ == "__main__":
    unittest.main()
