"""A refused lock, a lock's own information, and an unlock that never waits for a
held key, in the real program under Xvfb and openbox with the real gsettings
(keyfile backend). The page is played through the test host."""

import os
import signal
import time
import unittest

import settings_support as s
from harness import Home, TestHost, XServer, given_back, wait_until
from lock_helpers import Probe, settle, xdotool

LETTERS = set("acdefghjkmnprstuvwxy")

# Forwards to the real gsettings and notes each call with the time it began (ms
# since the epoch), so a test can tell whether and when the settings were touched.
RECORDING_GSETTINGS = f"""#!/bin/sh
printf '%s %s\\n' "$(($(date +%s%N) / 1000000))" "$*" >> "$HOME/gsettings-calls"
exec {s.REAL_GSETTINGS} "$@"
"""

# Notes its arguments and stays a moment, as GNOME Settings would.
SETTINGS_APP = """#!/bin/sh
printf '%s\\n' "$*" >> "$HOME/settings-opened"
sleep 1
"""

TIMED_LOCK = """
  const start = performance.now();
  const answer = await window.brixel.invoke("lock");
  return {answer, ms: performance.now() - start};
"""

TIMED_UNLOCK = """
  const start = Date.now();
  await window.brixel.invoke("unlock");
  return {start, end: Date.now()};
"""


def keyfile_bytes(home):
    with open(os.path.join(home.root, ".config", "glib-2.0", "settings", "keyfile"), "rb") as f:
        return f.read()


class LockRefusalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer()
        cls.addClassCleanup(cls.x.close)
        cls.home = Home()
        cls.addClassCleanup(cls.home.close)
        cls.env = cls.home.env(cls.x.display)
        s.seed_user_values(cls.env)
        cls.home.live_inhibitor()
        cls.home.stand_in("gsettings", RECORDING_GSETTINGS)
        cls.host = TestHost(cls.env)
        cls.addClassCleanup(cls.host.stop)
        cls.addClassCleanup(s.end_processes_mentioning, cls.home.root)
        cls.probe = Probe(cls.x)

    def tearDown(self):
        self.host.js('await window.brixel.invoke("unlock");', timeout=60)
        self.assertTrue(given_back(self.host))

    def gsettings_calls(self):
        try:
            with open(os.path.join(self.home.root, "gsettings-calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def lock_info(self):
        return self.host.js('return await window.brixel.invoke("lock_info");')

    def test_a_keyboard_held_elsewhere_refuses_with_nothing_touched(self):
        values = s.get_all(self.env)
        self.assertEqual(len(values), len(s.ALL_KEYS))
        keyfile = keyfile_bytes(self.home)
        calls = len(self.gsettings_calls())
        mark = len(self.host.brixel_lines())
        for held in ("keyboard", "both"):
            with self.subTest(held=held), self.probe.hold(held) as other:
                self.assertEqual(set(other.statuses.values()), {"SUCCESS"})
                lock = self.host.js(TIMED_LOCK, timeout=60)
                self.assertEqual(lock["answer"], "no_permission")
                # The grab keeps trying for a second before it gives up: never sooner.
                self.assertGreaterEqual(lock["ms"], 1000 - 50)
                self.assertEqual(self.lock_info(),
                                 {"refusal": "devices_held", "settings": False, "exit_code": None,
                                  "giving_back": False, "unlock_after": 0, "lock_pointer": True, "screen": "page"})
                self.assertFalse(self.host.window()["fullscreen"])
        lines = self.host.brixel_lines()[mark:]
        self.assertEqual(lines.count("[Brixel] lock refused: another program holds the keyboard "
                                     "or the pointer"), 2)
        # Nothing was suspended: no settings line, no call of gsettings, no record, and
        # every one of the values and the store itself exactly as they were.
        self.assertEqual([l for l in lines if l.startswith(("[Brixel] saved ", "[Brixel] disabled ",
                                                            "[Brixel] restored "))], [])
        self.assertEqual(self.gsettings_calls()[calls:], [])
        self.assertFalse(os.path.exists(self.home.state_file))
        self.assertEqual(keyfile_bytes(self.home), keyfile)
        self.assertEqual(s.get_all(self.env), values)

        # Once the devices are free, the next lock holds and the refusal is forgotten.
        self.assertEqual(self.host.js('return await window.brixel.invoke("lock");', timeout=60), "ok")
        info = self.lock_info()
        self.assertIsNone(info["refusal"])
        self.assertEqual(len(info["exit_code"]), 8)
        self.assertLessEqual(set(info["exit_code"]), LETTERS)

    def test_each_lock_has_its_own_exit_code_known_only_while_it_holds(self):
        codes = []
        for _ in range(2):
            self.assertEqual(self.host.js('return await window.brixel.invoke("lock");', timeout=60),
                             "ok")
            # Asked twice, the same lock tells the same code.
            first, again = self.lock_info(), self.lock_info()
            self.assertEqual(first, again)
            codes.append(first["exit_code"])
            self.host.js('await window.brixel.invoke("unlock");', timeout=60)
            self.assertIsNone(self.lock_info()["exit_code"])
        self.assertNotEqual(codes[0], codes[1])

    def first_moment_keyboard_free(self):
        """The wall clock (ms) as the first try that found the keyboard free began."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            began = time.time() * 1000
            if self.probe.try_grab()["MASTER_KEYBOARD"] == "SUCCESS":
                return began
        self.fail("the keyboard was never let go")

    def test_a_key_held_at_the_unlock_does_not_hold_up_the_answer(self):
        self.assertEqual(self.host.js('return await window.brixel.invoke("lock");', timeout=60), "ok")
        xdotool(self.x, "keydown", "a")
        try:
            settle()  # the grab has seen the key go down
            calls = len(self.gsettings_calls())
            self.host.js(TIMED_UNLOCK, timeout=60)
            self.assertTrue(given_back(self.host))  # the restore runs on after the answer
            restore = [int(line.split()[0]) for line in self.gsettings_calls()[calls:]]
            self.assertTrue(restore, "nothing was restored")
            self.assertFalse(os.path.exists(self.home.state_file))
            # The pointer is free at once; the page is answered while the key is down.
            self.assertEqual(self.probe.try_grab()["MASTER_POINTER"], "SUCCESS")
            self.assertIsNone(self.lock_info()["exit_code"])
            # The grab thread keeps the keyboard until the key comes up or its wait
            # runs out; the settings came back before that, not after it.
            keyboard_free_at = self.first_moment_keyboard_free()
            self.assertLess(restore[0], keyboard_free_at)
        finally:
            xdotool(self.x, "keyup", "a")
        self.assertTrue(wait_until(lambda: self.probe.try_grab() == {
            "MASTER_POINTER": "SUCCESS", "MASTER_KEYBOARD": "SUCCESS"}, 30))
        # And the next lock takes everything again.
        self.assertEqual(self.host.js('return await window.brixel.invoke("lock");', timeout=60), "ok")


class EndingWithAKeyHeldTest(unittest.TestCase):
    """The program ends by a signal while locked and a key is down: the lock ends
    fully first, and the wait for the key is bounded."""

    def test_a_termination_signal_with_a_key_down_still_gives_everything_back(self):
        x = XServer()
        self.addCleanup(x.close)
        home = Home()
        self.addCleanup(home.close)
        env = home.env(x.display)
        s.seed_user_values(env)
        home.live_inhibitor()
        self.addCleanup(s.end_processes_mentioning, home.root)
        before = s.get_all(env)
        host = TestHost(env)
        try:
            self.assertEqual(host.js('return await window.brixel.invoke("lock");', timeout=60), "ok")
            xdotool(x, "keydown", "a")
            settle()
            host.proc.send_signal(signal.SIGTERM)
            self.assertEqual(host.proc.wait(30), -signal.SIGTERM)
        finally:
            xdotool(x, "keyup", "a")
            host.stop()
        self.assertFalse(os.path.exists(home.state_file))
        self.assertEqual(s.get_all(env), before)
        self.assertTrue(wait_until(lambda: Probe(x).try_grab() == {
            "MASTER_POINTER": "SUCCESS", "MASTER_KEYBOARD": "SUCCESS"}, 5))


class SettingsRemedyTest(unittest.TestCase):
    """"Open Settings" opens GNOME Settings at Brixel's permissions, where it is installed."""

    def test_the_remedy_exists_only_with_gnome_settings_installed(self):
        x = XServer()
        self.addCleanup(x.close)
        for installed in (False, True):
            with self.subTest(installed=installed):
                home = Home()
                self.addCleanup(home.close)
                if installed:
                    home.stand_in("gnome-control-center", SETTINGS_APP)
                host = TestHost(home.env(x.display))
                try:
                    self.assertEqual(self.info(host)["settings"], installed)
                    opened = host.js('return await window.brixel.invoke("open_accessibility_settings");')
                    self.assertEqual(opened, installed)
                    record = os.path.join(home.root, "settings-opened")
                    if installed:
                        # The stand-in's shell creates the file before it writes the
                        # line; a whole line is what was asked for.
                        self.assertTrue(wait_until(lambda: self.text(record).endswith("\n")))
                        self.assertEqual(self.text(record), "applications com.brixel.app\n")
                    else:
                        time.sleep(0.3)
                        self.assertFalse(os.path.exists(record))
                finally:
                    host.stop()

    @staticmethod
    def text(path):
        try:
            with open(path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    @staticmethod
    def info(host):
        return host.js('return await window.brixel.invoke("lock_info");')


if __name__ == "__main__":
    unittest.main()
