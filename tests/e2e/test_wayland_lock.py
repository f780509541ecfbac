"""The lock on GNOME's own compositor (mutter, headless) as the other applications
see it: the user's window gets no key and no focus while the compositor's every
default shortcut is pressed, the long press ends the lock, every setting comes
back, and a compositor that never grants the inhibition leaves nothing held or
suspended. With Xwayland and without it."""

import json
import os
import signal
import threading
import time
import unittest

from harness import Home, TestHost, wait_until
from lock_helpers import Page
from settings_support import list_schemas
from wayland_support import Mutter, Peer, default_bindings, resolve_keycodes, settle

COMPOSITOR_SCHEMAS = ["org.gnome.desktop.wm.keybindings", "org.gnome.mutter.keybindings",
                      "org.gnome.mutter.wayland.keybindings"]
KEY_A, KEY_B, KEY_ALT, KEY_TAB, KEY_ESC, KEY_F4, KEY_F6 = 30, 48, 56, 15, 1, 62, 64
HOLD_PREFIX = ("[Brixel] Wayland native hold active (compositor shortcuts inhibited; every key and "
               "pointer button taken by the window; invisible cursor; other monitors covered: ")
HOLD_LINE = HOLD_PREFIX + "0)"
NOTICE = ("[Brixel] Wayland session detected \u2014 attempting X11 grab via XWayland. Native "
          "Wayland clients will not be intercepted; this path is exploratory.")


def what_reached(peer, mark):
    return [l for l in peer.since(mark) if not l.startswith("focus out")]


class WaylandSession(unittest.TestCase):
    """One compositor, the user's window, then the program, focused and full screen."""

    xwayland = True
    monitors = ("1280x800",)

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)
        self.mutter = Mutter(self.home, monitors=self.monitors, xwayland=self.xwayland)
        self.addCleanup(self.mutter.close)
        self.input = self.mutter.input()
        self.addCleanup(self.input.close)
        # The compositor makes its virtual devices on their first use.
        self.input.move(1, 1)
        self.input.chord([KEY_A])
        self.peer = Peer(self.mutter)
        self.addCleanup(self.peer.close)
        self.assertTrue(wait_until(self.peer.has_focus, 10), self.peer.lines)
        self.place_peer()
        self.before = list_schemas(self.home.env())
        self.host = TestHost(self.mutter.env())
        self.addCleanup(self.host.stop)
        self.page = Page(self.host)
        self.assertTrue(wait_until(lambda: not self.peer.has_focus(), 10), self.peer.lines)
        self.host.js("await window.brixel.setFullscreen(true);")
        self.assertTrue(wait_until(lambda: self.host.window()["fullscreen"], 10))

    def place_peer(self):
        pass

    def lock(self):
        self.assertEqual(self.page.invoke("lock"), "ok")

    def long_press_ends_the_lock(self):
        self.input.move(-3, -3)
        self.input.button(True)
        time.sleep(2.5)
        self.input.button(False)
        self.assertTrue(wait_until(lambda: self.page.events("unlocked"), 20), self.host.brixel_lines())
        self.assertIn("[Brixel] long-press 2s reached, emitting auto-unlock", self.host.brixel_lines())
        self.assertEqual(len(self.page.events("auto-unlock")), 1)
        self.assertEqual(list_schemas(self.home.env()), self.before)
        self.assertFalse(os.path.exists(self.home.state_file))

    def assert_peer_untouched(self, mark, what):
        settle(0.5)
        self.assertEqual(what_reached(self.peer, mark), [], what + "\n".join(self.host.stderr_lines[-8:]))
        self.assertTrue(self.peer.alive())
        self.assertTrue(self.host.window()["fullscreen"], what)


class WithXwaylandTest(WaylandSession):
    def test_every_compositor_shortcut_and_typing_reach_no_other_window(self):
        bindings = default_bindings(self.home.env(), COMPOSITOR_SCHEMAS)
        codes = resolve_keycodes(self.mutter, sorted({a for _, _, a in bindings}))
        self.assertGreater(len(bindings), 60)
        self.lock()
        lines = self.host.brixel_lines()
        self.assertEqual(lines[0], NOTICE)
        self.assertIn(HOLD_LINE, lines)
        self.assertIn("[Brixel] X11 input grab active (xi2 master devices=[2, 3])", lines)

        mark = self.peer.mark()
        typed = [(s, k, a) for s, k, a in bindings if codes[a]]
        self.assertGreater(len(typed), 60, [a for a in codes if not codes[a]])
        for schema, key, accelerator in typed:
            self.input.chord(codes[accelerator])
            settle(0.05)
            self.assertEqual(what_reached(self.peer, mark), [], f"{schema} {key} {accelerator}")
        for code in [KEY_A, KEY_B, KEY_TAB]:
            self.input.chord([code])
        self.assert_peer_untouched(mark, "typing")
        self.long_press_ends_the_lock()

        # Unlocked, the compositor's shortcuts and the keys are the user's again.
        self.input.chord([KEY_ALT, KEY_TAB])
        self.assertTrue(wait_until(self.peer.has_focus, 10), self.peer.lines)
        mark = self.peer.mark()
        self.input.chord([KEY_A])
        self.assertTrue(wait_until(lambda: "key a" in self.peer.since(mark), 10))

    def test_a_compositor_that_never_grants_the_inhibition_leaves_nothing_suspended(self):
        mutter = self.mutter.mutter_pid()
        os.kill(mutter, signal.SIGSTOP)
        answers = []
        locking = threading.Thread(target=lambda: answers.append(self.page.invoke("lock")))
        locking.start()
        try:
            locking.join(90)
        finally:
            os.kill(mutter, signal.SIGCONT)
        self.assertEqual(answers, ["no_permission"])
        lines = self.host.brixel_lines()
        self.assertIn("[Brixel] no answer from the compositor within 30 s; taking it as a refusal", lines)
        self.assertNotIn(HOLD_LINE, lines)
        self.assertFalse(any("X11 input grab" in l for l in lines), lines)
        self.assertEqual(list_schemas(self.home.env()), self.before)
        self.assertFalse(os.path.exists(self.home.state_file))
        self.assertTrue(any(l.startswith("[Brixel] released power-key inhibit") for l in lines), lines)
        self.assertEqual([l for l in self.host.stderr_lines if "CRITICAL" in l], [])

        # Nothing held: the shortcut moves the focus, and the keys follow it.
        self.input.chord([KEY_ALT, KEY_TAB])
        self.assertTrue(wait_until(self.peer.has_focus, 10), self.peer.lines)
        mark = self.peer.mark()
        self.input.chord([KEY_A])
        self.assertTrue(wait_until(lambda: "key a" in self.peer.since(mark), 10))

    def test_a_window_opened_during_the_lock_gets_no_focus_and_no_key(self):
        # With keys alone, as a cloth on the keyboard, and after a press on the
        # program's window, as the one on "Lock Keyboard and Mouse" would be. The new
        # window may be handed the focus for a moment only if it is taken back at
        # once: no key reaches it.
        for pressed in (False, True):
            what = "a press first" if pressed else "keys alone"
            # Over the program's window, which starts centred on the screen.
            self.input.move(-10000, -10000)
            self.input.move(640, 400)
            if pressed:
                settle(1)
                self.input.button(True)
                self.input.button(False)
            self.lock()
            mark = self.peer.mark()
            self.peer.command("open")
            self.assertTrue(wait_until(lambda: "second mapped" in self.peer.since(mark), 10), what)
            settle(1)  # the compositor maps it, and would focus it now
            for codes in ([KEY_A], [KEY_ALT, KEY_F6], [KEY_ALT, KEY_F4], [KEY_B]):
                self.input.chord(codes)
            settle(0.5)
            reached = self.peer.since(mark)
            self.assertEqual([l for l in reached if "focus" not in l and l != "second mapped"], [], what)
            self.assertIn([l for l in reached if l.startswith("second focus")][-1:],
                          ([], ["second focus out"]), what)
            self.assertFalse(self.peer.has_focus(), what)
            self.assertTrue(self.host.window()["active"], what)
            self.long_press_ends_the_lock()
            self.page.forget_events()
            self.peer.command("close")


class WithoutXwaylandTest(WaylandSession):
    xwayland = False

    def test_the_lock_holds_without_an_x_display(self):
        self.assertIsNone(self.mutter.x_display)
        self.lock()
        lines = self.host.brixel_lines()
        self.assertIn(HOLD_LINE, lines)
        self.assertTrue(any(l.startswith("[Brixel] X11 connect failed") for l in lines), lines)
        mark = self.peer.mark()
        for codes in ([KEY_ALT, KEY_TAB], [KEY_ALT, KEY_F6], [KEY_ALT, KEY_F4], [KEY_A]):
            self.input.chord(codes)
        self.assert_peer_untouched(mark, "without Xwayland")
        self.long_press_ends_the_lock()


class TwoMonitorsTest(WaylandSession):
    """The user's window full screen on the second monitor, the program on the first."""

    monitors = ("1280x800", "1280x800")

    def place_peer(self):
        self.peer.command("fullscreen 1")
        self.assertTrue(wait_until(lambda: "fullscreen on" in self.peer.lines, 10), self.peer.lines)

    def test_the_other_monitor_is_covered_and_a_click_there_takes_no_focus(self):
        self.lock()
        self.assertIn(HOLD_PREFIX + "1)", self.host.brixel_lines())
        mark = self.peer.mark()
        self.input.move(1280, 0)  # over the second monitor
        self.input.button(True)
        self.input.button(False)
        for codes in ([KEY_A], [KEY_ALT, KEY_F6], [KEY_ALT, KEY_ESC], [KEY_B]):
            self.input.chord(codes)
        self.assert_peer_untouched(mark, "a click on the other monitor")
        self.long_press_ends_the_lock()

        # The cover is gone with the lock: the same click reaches the user's window.
        self.input.button(True)
        self.input.button(False)
        self.assertTrue(wait_until(self.peer.has_focus, 10), self.peer.lines)


class MonitorPluggedInTest(WaylandSession):
    """The second monitor comes while locked; the user's window was full screen there."""

    monitors = ("1280x800", "1280x800")

    def place_peer(self):
        self.peer.command("fullscreen 1")
        self.assertTrue(wait_until(lambda: "fullscreen on" in self.peer.lines, 10), self.peer.lines)
        self.mutter.use_monitors(1)

    def test_a_monitor_plugged_in_while_locked_is_covered(self):
        self.lock()
        self.assertIn(HOLD_PREFIX + "0)", self.host.brixel_lines())
        self.mutter.use_monitors(2)
        self.assertTrue(self.host.wait_for_line("a monitor was plugged in while locked"),
                        self.host.brixel_lines())
        settle(2)  # the compositor shows the new window with a short animation
        mark = self.peer.mark()
        self.input.move(1280, 0)  # over the second monitor
        self.input.button(True)
        self.input.button(False)
        for codes in ([KEY_A], [KEY_ALT, KEY_F6], [KEY_B]):
            self.input.chord(codes)
        self.assert_peer_untouched(mark, "a click on the monitor plugged in")
        self.long_press_ends_the_lock()


class ExitCodeTest(WaylandSession):
    xwayland = False

    def test_typing_the_exit_code_ends_the_lock_and_a_wrong_letter_starts_again(self):
        self.lock()
        try:
            code = self.page.invoke("lock_info")["exit_code"]
        except RuntimeError as error:  # a page bridge without the command
            self.skipTest(f"lock_info: {error}")
        self.assertRegex(code, "^[acdefghjkmnprstuvwxy]{8}$")
        self.host.js('await window.brixel.listen("exit-code", (e) => window.__events.push('
                     '{event: e.event, payload: JSON.stringify(e.payload)}));')
        letters = resolve_keycodes(self.mutter, sorted(set(code)))
        mark = self.peer.mark()
        self.input.chord(letters[code[0]])
        self.input.chord(letters[code[1]])
        wrong = next(c for c in "acdefghjkmnprstuvwxy" if c not in (code[0], code[2]))
        self.input.chord(resolve_keycodes(self.mutter, [wrong])[wrong])
        self.assertTrue(wait_until(lambda: [json.loads(e["payload"])["typed"] for e in self.page.events("exit-code")]
                                   == [1, 2, 0], 10), self.page.events("exit-code"))
        for letter in code:
            self.input.chord(letters[letter])
        self.assertTrue(wait_until(lambda: self.page.events("unlocked"), 20), self.host.brixel_lines())
        self.assertIn("[Brixel] exit code typed, emitting auto-unlock", self.host.brixel_lines())
        self.assertEqual(what_reached(self.peer, mark), [])
        self.assertEqual(list_schemas(self.home.env()), self.before)


class SeatWithoutPointerTest(unittest.TestCase):
    """A seat with a keyboard and no pointer (the compositor makes its virtual
    pointer only on its first use): the program asks for no pointer the seat does
    not have, holds with the keyboard alone, and follows a pointer that comes later."""

    def test_the_lock_holds_on_a_seat_without_a_pointer(self):
        home = Home()
        self.addCleanup(home.close)
        mutter = Mutter(home, xwayland=False)
        self.addCleanup(mutter.close)
        remote = mutter.input()
        self.addCleanup(remote.close)
        remote.chord([KEY_A])  # a keyboard, and still no pointer
        peer = Peer(mutter)
        self.addCleanup(peer.close)
        host = TestHost(mutter.env())
        self.addCleanup(host.stop)
        page = Page(host)
        host.js("await window.brixel.setFullscreen(true);")
        self.assertTrue(wait_until(lambda: host.window()["fullscreen"], 10))
        self.assertEqual(page.invoke("lock"), "ok")
        self.assertIn(HOLD_LINE, host.brixel_lines())
        mark = peer.mark()
        for codes in ([KEY_ALT, KEY_TAB], [KEY_A], [KEY_ALT, KEY_F4]):
            remote.chord(codes)
        settle(0.5)
        self.assertEqual(what_reached(peer, mark), [])
        self.assertIsNone(host.proc.poll(), host.stderr_lines[-10:])

        remote.move(1, 1)  # the pointer comes now; the programs hear of it, then it moves in
        settle(1)
        remote.move(1, 1)
        settle(0.5)
        remote.button(True)
        time.sleep(2.5)
        remote.button(False)
        self.assertTrue(wait_until(lambda: page.events("unlocked"), 20), host.brixel_lines())
        self.assertEqual(what_reached(peer, mark), [])
        self.assertEqual([l for l in host.stderr_lines if "Error 71" in l or "protocol error" in l], [])


if __name__ == "__main__":
    unittest.main()
