"""The keyboard under the lock of the real program (Xvfb, openbox), watched by a
separate X client (the grab probe): no key reaches any other client, not even an
XInput2 listener on every device; no key acts on the pointer, the lock state of the
keyboard or its AccessX controls; a key held through the unlock does not land in
the focused window; and after an unlock or a crash the keyboard reads as before."""

import os
import random
import signal
import subprocess
import threading
import time
import unittest

import proc_reader
import settings_support as s
from harness import BRIXEL, Home, Program, TestHost, XServer, desktop_with_host, wait_until
from lock_helpers import Page, Probe, settle, xdotool

LONG_PRESS_LINE = "[Brixel] long-press 2s reached, emitting auto-unlock"
CAPS_LOCK, NUM_LOCK = 0x02, 0x10  # the Lock and Mod2 modifier bits
MOUSE_KEYS, ACCESSX_KEYS, STICKY_KEYS = 0x10, 0x40, 0x08
ACCESSX_CONTROLS = 0x1FE  # SlowKeys .. AccessXFeedback

# Fourteen keys, typed while locked.
FOURTEEN_KEYS = ["a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "Return", "space", "Tab", "BackSpace"]

# The user's own keyboard accessibility settings (GNOME keeps them in step with the
# keyboard's controls, so a lock must give them back too).
A11Y_USER_VALUES = [("mousekeys-enable", "true"), ("enable", "true"), ("slowkeys-delay", "500"),
                    ("mousekeys-max-speed", "750")]


# The user's own keyboard options with the keys that break an X grab or end the
# server, as the desktop applies them (GNOME runs the equivalent of setxkbmap some
# time after the settings change).
BREAKING_OPTIONS = ["-option", "", "-option", "grab:break_actions", "-option", "terminate:ctrl_alt_bksp"]
BREAKING_KEYS = ["ctrl+alt+KP_Divide", "ctrl+alt+KP_Multiply", "ctrl+alt+BackSpace"]
# Runs of the applier test; a longer run is one variable away.
APPLIER_RUNS = int(os.environ.get("BRIXEL_APPLIER_RUNS", "3"))
# Runs of each case of the first-moment test.
FIRST_MOMENT_RUNS = int(os.environ.get("BRIXEL_FIRST_MOMENT_RUNS", "2"))
HELD = {"MASTER_POINTER": "ALREADY_GRABBED", "MASTER_KEYBOARD": "ALREADY_GRABBED"}
# The suspension's last line: the grab comes next.
LAST_SUSPENSION_LINE = "[Brixel] disabled xkb MouseKeys and AccessXKeys"


def a11y_listing(env):
    return subprocess.run([s.REAL_GSETTINGS, "list-recursively", s.A11Y], env=env, capture_output=True,
                          text=True, check=True).stdout


class KeyboardUnderTheLockTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x, cls.home, cls.host = desktop_with_host(cls)
        cls.page = Page(cls.host)
        cls.probe = Probe(cls.x)

    def setUp(self):
        self.page.forget_events()
        self.mark = len(self.host.brixel_lines())

    def tearDown(self):
        self.page.invoke("unlock")

    def lines(self):
        return self.host.brixel_lines()[self.mark:]

    def long_press_unlocks(self):
        xdotool(self.x, "mousedown", "1", "sleep", "2.2", "mouseup", "1")
        self.assertTrue(wait_until(lambda: self.page.events("unlocked"), 15), self.lines())

    def test_an_all_devices_listener_hears_no_key_while_locked(self):
        with self.probe.listen() as listener:
            # Without a lock it hears every key, from the slave and the master alike.
            xdotool(self.x, "key", "a")
            self.assertTrue(wait_until(lambda: len(listener.keys_heard()) >= 2), listener.output)
            settle()
            heard_before = len(listener.keys_heard())

            self.assertEqual(self.page.invoke("lock"), "ok")
            for key in FOURTEEN_KEYS:
                xdotool(self.x, "key", key)
            hooks = wait_until(lambda: len(self.page.events("hook-key")) >= 28 and self.page.events("hook-key"))
            self.assertEqual(len(hooks), 28)  # the grab got every press and release
            settle()
            self.assertEqual(listener.keys_heard()[heard_before:], [])
            # A master pair added while locked is taken too, with its test keyboard.
            pointer, keyboard = self.probe.add_master("late")
            try:
                self.assertTrue(self.host.wait_for_line(f"[Brixel] XIGrabDevice OK id={keyboard} (MASTER_KEYBOARD)"),
                                self.lines())
                self.assertTrue(self.host.wait_for_line(" (SLAVE_KEYBOARD)"), self.lines())
                statuses = [l.split()[2] for l in self.probe.lines("try") if int(l.split()[0]) in (pointer, keyboard)]
                self.assertEqual(statuses, ["ALREADY_GRABBED", "ALREADY_GRABBED"])
                self.probe.type_via(pointer, 38)
                self.assertTrue(wait_until(lambda: len(self.page.events("hook-key")) >= 30), self.lines())
                settle()
                self.assertEqual(listener.keys_heard()[heard_before:], [])
            finally:
                self.page.invoke("unlock")
                self.probe.remove_master(pointer)
            xdotool(self.x, "key", "a")  # heard again once unlocked
            self.assertTrue(wait_until(lambda: len(listener.keys_heard()) > heard_before), listener.output)

    def apply_breaking_options(self):
        out = self.x.run("setxkbmap", *BREAKING_OPTIONS)
        self.assertEqual(out.returncode, 0, out.stderr)

    def test_the_keys_that_break_a_grab_do_nothing_whenever_the_desktop_applies_them(self):
        """The desktop applies the pre-lock options, grab-break and terminate keys
        included, 0-200 ms after the click and again 0-200 ms after the lock holds.
        Seen from another client, Ctrl+Alt+KP_Divide, Ctrl+Alt+KP_Multiply and
        Ctrl+Alt+Backspace free nothing and end nothing, and the keymap comes back
        exactly."""
        self.apply_breaking_options()
        before = self.probe.actions()
        self.assertTrue(all(breaking > 0 for breaking, _ in before.values()), before)  # they would
        self.addCleanup(lambda: self.x.run("setxkbmap", "-option", ""))
        delays = random.Random(26)
        with self.probe.watch() as window:
            for run in range(APPLIER_RUNS):
                with self.subTest(run=run):
                    self.page.forget_events()
                    self.mark = len(self.host.brixel_lines())
                    seen = len(window.input_seen())
                    after_click, after_lock = delays.uniform(0, 0.2), delays.uniform(0, 0.2)
                    locked = threading.Event()

                    def applier():
                        time.sleep(after_click)
                        self.apply_breaking_options()
                        locked.wait(60)
                        time.sleep(after_lock)
                        self.apply_breaking_options()

                    desktop = threading.Thread(target=applier)
                    desktop.start()
                    try:
                        self.assertEqual(self.page.invoke("lock"), "ok")
                    finally:
                        locked.set()
                        desktop.join(60)
                    # A keymap applied while locked is stripped as soon as XKB announces it.
                    stripped = {k: 0 for k in before}
                    self.assertTrue(wait_until(lambda: {k: b for k, (b, _) in self.probe.actions().items()} == stripped,
                                               timeout=10), self.probe.actions())
                    for keys in BREAKING_KEYS:
                        xdotool(self.x, "key", keys)
                    xdotool(self.x, "type", "leak")
                    self.assert_still_locked_then_unlock(window, seen, before)

    def press_breaking_keys_for(self, seconds):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            for keys in BREAKING_KEYS:
                xdotool(self.x, "key", keys)

    def lock_with_a_key_held(self, window):
        """A key down at the click, so the slaves wait for it: from the moment another
        client sees both masters held by the lock (its devices probe before the
        suspension holds them for a moment too, and the user's own keys act then),
        the desktop applies the options again and the breaking keys are pressed for
        500 ms. What the window has seen by that moment (the held key repeats until
        then)."""
        xdotool(self.x, "keydown", "a")
        try:
            answer = []
            locking = threading.Thread(target=lambda: answer.append(self.page.invoke("lock")))
            locking.start()
            try:
                self.assertTrue(wait_until(lambda: any(l.startswith(LAST_SUSPENSION_LINE) for l in self.lines()),
                                           timeout=60, interval=0.01), self.lines())
                self.assertTrue(wait_until(lambda: self.probe.try_grab() == HELD, timeout=30, interval=0.01))
                seen = len(window.input_seen())
                self.apply_breaking_options()
                self.press_breaking_keys_for(0.5)
            finally:
                locking.join(120)
            self.assertEqual(answer, ["ok"])
        finally:
            xdotool(self.x, "keyup", "a")
        return seen

    def lock_then_give_each_slave_the_options(self, window):
        """The pre-lock options applied to each slave keyboard by its id while locked,
        as `setxkbmap -device N` or a keyboard plugged in does, the breaking keys
        pressed right after each."""
        slaves = self.probe.slave_keyboards()
        self.assertGreaterEqual(len(slaves), 2, slaves)  # the test keyboard and Xvfb's
        self.assertEqual(self.page.invoke("lock"), "ok")
        seen = len(window.input_seen())
        for slave in slaves:
            out = self.x.run("setxkbmap", "-device", str(slave), *BREAKING_OPTIONS)
            self.assertEqual(out.returncode, 0, out.stderr)
            for keys in BREAKING_KEYS:
                xdotool(self.x, "key", keys)
        return seen

    def test_no_key_ends_the_lock_from_its_first_moment_on_any_keyboard(self):
        """Every keyboard (core, masters, each slave) has no grab-break, terminate or
        VT-switch action while locked, whatever the moment and whichever keyboard the
        keymap was given to; nothing frees input or ends the server; and every
        keyboard's actions come back exactly."""
        self.apply_breaking_options()
        self.addCleanup(lambda: self.x.run("setxkbmap", "-option", ""))
        before = self.probe.actions()
        self.assertTrue(all(b > 0 and v > 0 for b, v in self.probe.guarded().values()), self.probe.guarded())
        cases = [("a key held at the click", self.lock_with_a_key_held),
                 ("each slave given the options by its id", self.lock_then_give_each_slave_the_options)]
        with self.probe.watch() as window:
            for name, lock in cases:
                for run in range(FIRST_MOMENT_RUNS):
                    with self.subTest(name, run=run):
                        self.page.forget_events()
                        self.mark = len(self.host.brixel_lines())
                        seen = lock(window)
                        stripped = {k: (0, 0) for k in self.probe.guarded()}
                        self.assertTrue(wait_until(lambda: self.probe.guarded() == stripped, timeout=10),
                                        self.probe.guarded())
                        self.assert_still_locked_then_unlock(window, seen, before)

    def assert_still_locked_then_unlock(self, window, seen, before):
        """Nothing the keys did freed the input, ended the server or reached another
        window; the long press then ends the lock and every action comes back."""
        settle()
        self.assertIsNone(self.x.xvfb.poll())  # the server lives
        self.assertEqual(self.probe.try_grab(), HELD)
        self.assertEqual(window.input_seen()[seen:], [])
        self.assertEqual(self.page.events("auto-unlock"), [])
        self.assertFalse([l for l in self.lines() if "grab lost" in l], self.lines())
        self.long_press_unlocks()
        self.assertTrue(wait_until(lambda: self.probe.actions() == before),
                        (before, self.probe.actions()))

    def test_a_grab_the_server_lets_go_ends_the_lock_at_once(self):
        """Should a grab-break key still act (given back and pressed while the server
        hears no one else, before the lock can strip it), the lock does not go on
        showing locked: it ends as after the long press, and says why."""
        self.apply_breaking_options()
        self.addCleanup(lambda: self.x.run("setxkbmap", "-option", ""))
        self.assertEqual(self.page.invoke("lock"), "ok")
        self.probe.lines("break-grab")
        self.assertTrue(wait_until(lambda: self.page.events("unlocked"), 10), self.lines())
        self.assertEqual([e["payload"] for e in self.page.events("auto-unlock")], ["null"])
        lost = [l for l in self.lines() if "grab lost" in l]
        self.assertEqual(len(lost), 1, self.lines())
        self.assertRegex(lost[0], r"^\[Brixel\] X11 grab lost: XI2 grab of id=[23] \(MASTER_(POINTER|KEYBOARD)\) "
                                  r"was let go by the server, emitting auto-unlock$")

    def test_no_key_outlives_the_lock(self):
        """Caps Lock, Num Lock, Shift five times, Shift+Num Lock and a held keypad key
        (MouseKeys) while locked: the keyboard reads the same before and after, no key
        switched an AccessX feature on or held the long press, no button stays down."""
        users = (
            ("defaults", 0, 0),
            ("MouseKeys and AccessX keys on, Num Lock on", MOUSE_KEYS | ACCESSX_KEYS, NUM_LOCK),
        )
        env = self.home.env()
        for name, controls, locked in users:
            with self.subTest(user=name):
                self.probe.set_controls(controls, (MOUSE_KEYS | ACCESSX_KEYS) & ~controls)
                self.probe.lock_modifiers(locked)
                for key, value in A11Y_USER_VALUES if controls else ():
                    subprocess.run([s.REAL_GSETTINGS, "set", s.A11Y, key, value], env=env, check=True)
                before = self.probe.keyboard()
                core_before = self.probe.core_controls()
                a11y_before = a11y_listing(env)
                self.page.forget_events()
                self.mark = len(self.host.brixel_lines())

                self.assertEqual(self.page.invoke("lock"), "ok")
                for key in ["Caps_Lock", "Num_Lock"] + ["shift"] * 5 + ["shift+Num_Lock", "KP_Begin", "KP_Insert"]:
                    xdotool(self.x, "key", key)
                xdotool(self.x, "keydown", "KP_Begin", "sleep", "2.5", "keyup", "KP_Begin")
                settle(0.5)
                self.assertEqual(self.page.events("auto-unlock"), [])
                self.assertNotIn(LONG_PRESS_LINE, self.lines())
                during = self.probe.keyboard()
                self.assertIn("buttons 2", during)  # no button down, pressed by a key
                # While locked no AccessX feature came on, on the core keyboard or on any
                # slave, and MouseKeys and the AccessX keys are off.
                allowed = core_before & ACCESSX_CONTROLS & ~(MOUSE_KEYS | ACCESSX_KEYS)
                controls_during = [int(l.split()[3], 16) for l in during if l.startswith("controls ")]
                self.assertGreaterEqual(len(controls_during), 3)  # core, test keyboard, Xvfb keyboard
                for enabled in controls_during:
                    self.assertEqual(enabled & ACCESSX_CONTROLS & ~allowed, 0, during)
                self.assertEqual(self.probe.core_controls() & ACCESSX_CONTROLS, allowed)

                self.long_press_unlocks()
                self.assertTrue(wait_until(lambda: self.probe.keyboard() == before), (before, self.probe.keyboard()))
                self.assertEqual(a11y_listing(env), a11y_before)
                self.assertEqual(self.probe.core_controls(), core_before)
        self.probe.set_controls(0, MOUSE_KEYS | ACCESSX_KEYS)
        self.probe.lock_modifiers(0)

    def test_an_accessx_feature_switched_on_while_locked_goes_off_again(self):
        # As a key bound to a control action, or the desktop applying its settings,
        # would do: the lock switches it off again, and the unlock gives back the
        # controls as they were before.
        before = self.probe.core_controls()
        self.assertEqual(self.page.invoke("lock"), "ok")
        self.probe.set_controls(MOUSE_KEYS | STICKY_KEYS)
        self.assertTrue(wait_until(lambda: self.probe.core_controls() & (MOUSE_KEYS | STICKY_KEYS) == 0),
                        hex(self.probe.core_controls()))
        self.assertTrue(self.host.wait_for_line(
            f"[Brixel] xkb controls {hex(MOUSE_KEYS | STICKY_KEYS)} switched on while locked; switched off"))
        self.page.invoke("unlock")
        self.assertEqual(self.probe.core_controls(), before)

    def test_a_key_held_when_the_lock_begins_is_not_left_down(self):
        # Taking a slave keyboard while its Shift is down would leave Shift down in the
        # core keyboard for good, and every key typed after the lock would be shifted.
        before = self.probe.keyboard()
        with self.probe.listen() as listener:
            xdotool(self.x, "keydown", "shift")
            try:
                self.assertEqual(self.page.invoke("lock"), "ok")
            finally:
                xdotool(self.x, "keyup", "shift")
            settle()
            heard = len(listener.keys_heard())
            for key in ("a", "b"):
                xdotool(self.x, "key", key)
            self.assertTrue(wait_until(lambda: len(self.page.events("hook-key")) >= 5), self.page.events())
            settle()
            self.assertEqual(listener.keys_heard()[heard:], [])  # the slaves are held by now
        self.long_press_unlocks()
        self.assertTrue(wait_until(lambda: self.probe.keyboard() == before), (before, self.probe.keyboard()))

    def test_a_key_held_through_the_unlock_does_not_reach_the_focused_window(self):
        with self.probe.watch() as window:
            xdotool(self.x, "key", "a")  # the window has the focus: it hears keys
            self.assertTrue(wait_until(lambda: len(window.input_seen()) >= 2), window.output)
            seen = len(window.input_seen())

            self.assertEqual(self.page.invoke("lock"), "ok")
            xdotool(self.x, "keydown", "a")
            self.long_press_unlocks()
            settle(1.0)  # long enough for the key to repeat many times
            self.assertFalse(self.probe.try_grab()["MASTER_POINTER"] != "SUCCESS")  # the pointer is free
            xdotool(self.x, "keyup", "a")
            settle()
            # (The release of the long press's own button may reach it: that is no key.)
            self.assertEqual([l for l in window.input_seen()[seen:] if l.startswith("key ")], [])
            self.assertIn("keys-down", self.probe.keyboard())  # and no key left down in the core keyboard

            xdotool(self.x, "key", "b")  # the keyboard is back
            # Waited for as keys: the long press's button release may come in first.
            keys = lambda: [l for l in window.input_seen()[seen:] if l.startswith("key ")]
            self.assertTrue(wait_until(lambda: len(keys()) >= 2), window.output)
            self.assertEqual(keys()[:2], ["key press 56", "key release 56"])


class KeyboardAfterACrashTest(unittest.TestCase):
    def test_the_next_start_gives_the_keyboard_controls_and_settings_back(self):
        x = XServer()
        home = Home()
        probe = Probe(x)
        host = None
        try:
            env = home.env()
            for key, value in A11Y_USER_VALUES:
                subprocess.run([s.REAL_GSETTINGS, "set", s.A11Y, key, value], env=env, check=True)
            probe.set_controls(MOUSE_KEYS | ACCESSX_KEYS | STICKY_KEYS)
            controls = probe.core_controls()
            a11y = a11y_listing(env)

            host = TestHost(home.env(x.display))
            self.assertEqual(Page(host).invoke("lock"), "ok")
            self.assertEqual(probe.core_controls(), controls & ~(MOUSE_KEYS | ACCESSX_KEYS))
            self.assertNotEqual(a11y_listing(env), a11y)
            # No chance to end the lock: a crash, with the lock's crash watcher gone
            # too, so the next start is what gives everything back.
            for pid, _, _ in proc_reader.children(host.proc.pid):
                if b"--watch" in (proc_reader.read(pid, "cmdline") or b""):
                    os.kill(pid, signal.SIGKILL)
            host.proc.kill()
            host.proc.wait(10)
            self.assertEqual(probe.core_controls(), controls & ~(MOUSE_KEYS | ACCESSX_KEYS))  # left behind

            program = Program([BRIXEL], home.env(x.display))
            try:
                self.assertTrue(program.wait_for_line("[Brixel] self-heal restored", timeout=30))
            finally:
                program.stop()
            self.assertEqual(probe.core_controls(), controls)
            self.assertEqual(a11y_listing(env), a11y)
        finally:
            if host is not None:
                host.stop()
            s.end_processes_mentioning(home.root)
            home.close()
            x.close()


if __name__ == "__main__":
    unittest.main()
