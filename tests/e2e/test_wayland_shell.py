"""The lock on GNOME Shell itself (headless, without Xwayland), as a person meets
it: the shell asks "Allow inhibiting shortcuts" for the installed Brixel, and the
Allow and Deny buttons are pressed from the keyboard through RemoteDesktop (Return
is the dialog's default, Allow; Escape is Deny). Two monitors, each with another
application's window, full screen and not: no button on either monitor, no
window-moving shortcut, no click and no key reaches them, and Brixel's window stays
active. A refusal, kept or not, refuses the lock; a question nobody answers goes
away with the lock."""

import os
import threading
import time
import unittest

from harness import Home, TestHost, wait_until
from lock_helpers import Page
from settings_support import list_schemas
from wayland_support import Mutter, Peer, resolve_keycodes, settle

KEY_ESC, KEY_ENTER, KEY_A, KEY_B, KEY_TAB = 1, 28, 30, 48, 15
KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_LEFTALT, KEY_LEFTMETA = 29, 42, 56, 125
KEY_LEFT, KEY_RIGHT, KEY_UP, KEY_DOWN, KEY_END, KEY_F7, KEY_F8, KEY_F10 = 105, 106, 103, 108, 107, 65, 66, 68
KEY_F4, KEY_PAGEUP, KEY_PAGEDOWN, KEY_SPACE = 62, 104, 109, 57
BUTTONS = range(0x110, 0x117)  # left, right, middle, side, extra, forward, back
# The shell's and mutter's default bindings that move, resize or refocus a window.
WINDOW_MOVING = [
    [KEY_LEFTMETA, KEY_LEFTSHIFT, KEY_LEFT], [KEY_LEFTMETA, KEY_LEFTSHIFT, KEY_RIGHT],
    [KEY_LEFTMETA, KEY_LEFTSHIFT, KEY_END], [KEY_LEFTMETA, KEY_UP], [KEY_LEFTMETA, KEY_DOWN],
    [KEY_LEFTALT, KEY_F7], [KEY_LEFTALT, KEY_F8], [KEY_LEFTALT, KEY_F10], [KEY_LEFTALT, KEY_TAB],
    [KEY_LEFTMETA], [KEY_LEFTMETA, KEY_A],
]
HOLD_PREFIX = ("[Brixel] Wayland native hold active (compositor shortcuts inhibited; every key and "
               "pointer button taken by the window; invisible cursor; other monitors covered: ")
HELD_BACK = ("[Brixel] new windows held back while locked: Brixel's windows present a "
             "terminal's class to GNOME's strict new-window mode (a new window that goes full "
             "screen still shows above them, and takes touches, until the pointer crosses it); "
             "a compositor without that mode may give a window another application opens the "
             "keys until a button is pressed on one of Brixel's windows")
ASKING = "[Brixel] the compositor is asking whether Brixel may inhibit its shortcuts"


class ShellSession(unittest.TestCase):
    monitors = ("1280x800",)

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)
        self.shell = Mutter(self.home, monitors=self.monitors, shell=True)
        self.addCleanup(self.shell.close)
        self.input = self.shell.input(len(self.monitors))
        self.addCleanup(self.input.close)
        # The compositor makes its virtual devices on their first use (the first
        # touch makes the touchscreen and goes nowhere); Escape also closes the
        # overview the shell opens with.
        self.input.tap(0, 1200, 700)
        self.input.move(1, 1)
        self.input.chord([KEY_ESC])
        self.assertTrue(wait_until(lambda: not self.shell.overview_active(), 10))
        self.peers = self.start_peers()
        self.before = list_schemas(self.home.env())
        self.host = TestHost(self.shell.env())
        self.addCleanup(self.host.stop)
        self.page = Page(self.host)
        self.host.js("await window.brixel.setFullscreen(true);")
        self.assertTrue(wait_until(lambda: self.host.window()["fullscreen"], 10))
        self.assertTrue(wait_until(lambda: self.host.window()["active"], 10))

    def start_peers(self):
        peer = Peer(self.shell)
        self.addCleanup(peer.close)
        return [peer]

    def start_lock(self):
        """Sends `lock` and returns the list its answer will be put in."""
        answers = []
        self.locking = threading.Thread(target=lambda: answers.append(self.page.invoke("lock")))
        self.locking.start()
        return answers

    def answered(self, answers, timeout=60):
        self.locking.join(timeout)
        self.assertEqual(len(answers), 1, self.host.brixel_lines())
        return answers[0]

    def answer_question(self, key):
        self.assertTrue(self.host.wait_for_line(ASKING, 20), self.host.brixel_lines())
        settle(1)  # the dialog opens with an animation, and takes the keys once open
        self.input.chord([key])

    def assert_settings_back(self):
        self.assertEqual(list_schemas(self.home.env()), self.before)
        self.assertFalse(os.path.exists(self.home.state_file))

    def reached(self, marks):
        return [line for peer, mark in zip(self.peers, marks) for line in peer.since(mark)
                if not line.startswith(("focus out", "second focus out", "second mapped"))]

    def pointer_to(self, monitor):
        self.input.move(-10000, -10000)
        self.input.move(640 + 1280 * monitor, 400)

    def long_press_ends_the_lock(self, monitor=0):
        self.pointer_to(monitor)
        self.input.button(True)
        time.sleep(2.5)
        self.input.button(False)
        self.assertTrue(wait_until(lambda: self.page.events("unlocked"), 20), self.host.brixel_lines())
        self.assertIn("[Brixel] long-press 2s reached, emitting auto-unlock", self.host.brixel_lines())
        self.assert_settings_back()


class TwoMonitorsOnTheShellTest(ShellSession):
    """Monitor 2 holds a full-screen window of another application, monitor 1 a
    normal one under Brixel's."""

    monitors = ("1280x800", "1280x800")

    def start_peers(self):
        full, normal = Peer(self.shell), Peer(self.shell)
        self.addCleanup(full.close)
        self.addCleanup(normal.close)
        full.command("fullscreen 1")
        self.assertTrue(wait_until(lambda: "fullscreen on" in full.lines, 10), full.lines)
        return [full, normal]

    def test_allowed_every_button_on_every_monitor_then_shortcuts_and_a_click_reach_nothing(self):
        answers = self.start_lock()
        self.answer_question(KEY_ENTER)  # Allow
        self.assertEqual(self.answered(answers), "ok")
        lines = self.host.brixel_lines()
        self.assertIn(HOLD_PREFIX + "1)", lines)
        # The shell knew the window as the installed application (its dialog names
        # it by its desktop entry) and keeps the answer under that entry.
        self.assertEqual(self.shell.kept_answers().get("com.brixel.app.desktop"), ["GRANTED"])

        marks = [peer.mark() for peer in self.peers]
        for monitor in (1, 0):
            for button in BUTTONS:
                self.pointer_to(monitor)
                self.input.button(True, button)
                self.input.button(False, button)
                for codes in WINDOW_MOVING[:3]:
                    self.input.chord(codes)
                self.input.button(True)
                self.input.button(False)
                self.input.chord([KEY_A])
                settle(0.1)
                self.assertEqual(self.reached(marks), [], f"monitor {monitor + 1}, button {button:#x}")
            for codes in WINDOW_MOVING:
                self.input.chord(codes)
            for code in (KEY_A, KEY_B, KEY_TAB):
                self.input.chord([code])
            settle(0.5)
            self.assertEqual(self.reached(marks), [], f"monitor {monitor + 1}")
            # A press on a cover hands it the focus, and the window asks for it back
            # once the input pauses: later on a loaded machine.
            self.assertTrue(wait_until(lambda: self.host.window()["active"], 10),
                            f"monitor {monitor + 1}")

        # The restore-shortcuts key gives them back for a moment, from either monitor.
        self.pointer_to(1)
        self.input.chord([KEY_LEFTMETA, KEY_ESC])
        self.assertTrue(self.host.wait_for_line("inhibiting them again"), self.host.brixel_lines())
        settle(0.5)
        for codes in WINDOW_MOVING + [[KEY_A]]:
            self.input.chord(codes)
        self.input.button(True)
        self.input.button(False)
        settle(0.5)
        self.assertEqual(self.reached(marks), [], "after the restore-shortcuts key")
        self.assertTrue(self.host.window()["active"])
        self.long_press_ends_the_lock()


    def test_taps_and_swipes_on_either_monitor_reach_nothing_and_open_no_overview(self):
        answers = self.start_lock()
        self.answer_question(KEY_ENTER)
        self.assertEqual(self.answered(answers), "ok")
        marks = [peer.mark() for peer in self.peers]
        # The shell's swipes are its own, not shortcuts: three or four fingers up open
        # its overview, which Brixel closes again at once. (Three fingers sideways may
        # take the focus to no window, which Brixel cannot always undo: the README
        # says so.)
        for monitor in (1, 0):
            self.input.tap(monitor, 640, 400)
            self.input.tap(monitor, 100, 700)
            for fingers, dx, dy in ((1, 0, -300), (1, -400, 0), (3, 0, -300), (4, 0, -300)):
                self.input.swipe(monitor, fingers, dx, dy)
                settle(0.3)
                what = f"monitor {monitor + 1}, {fingers} fingers by ({dx}, {dy})"
                self.assertEqual(self.reached(marks), [], what)
                self.assertTrue(wait_until(lambda: not self.shell.overview_active(), 10), what)
                self.assertTrue(wait_until(lambda: self.host.window()["active"], 10), what)
        self.assertIn("[Brixel] the shell opened its overview while locked; closing it",
                      self.host.brixel_lines())
        self.assertEqual(self.page.events("auto-unlock"), [])
        self.long_press_ends_the_lock()


class EscapesOnTheShellTest(ShellSession):
    """What the shell does on its own while locked, with keys and touches alone: a
    window another application opens, sideways swipes with a window of another
    application on the second workspace, the hot corner. One shell for all three,
    each ended by a way out: the long press on either monitor, the typed code."""

    monitors = ("1280x800", "1280x800")

    def start_peers(self):
        # The user's window on the second workspace: it moves there, the view goes
        # with it, and coming back leaves it there without the focus.
        away, here = Peer(self.shell), Peer(self.shell)
        self.addCleanup(away.close)
        self.addCleanup(here.close)
        self.assertTrue(wait_until(here.has_focus, 10), here.lines)
        self.input.chord([KEY_LEFTALT, KEY_TAB])
        self.assertTrue(wait_until(away.has_focus, 10), away.lines)
        self.input.chord([KEY_LEFTMETA, KEY_LEFTSHIFT, KEY_PAGEDOWN])
        settle(1)
        self.input.chord([KEY_LEFTMETA, KEY_PAGEUP])
        self.assertTrue(wait_until(lambda: not away.has_focus(), 10), away.lines)
        return [away, here]

    def lock_again(self, first=False):
        self.page.forget_events()
        answers = self.start_lock()
        if first:
            self.answer_question(KEY_ENTER)
        self.assertEqual(self.answered(answers), "ok")
        self.assertIn(HOLD_PREFIX + "1)", self.host.brixel_lines())

    def typed_code_ends_the_lock(self):
        code = self.page.invoke("lock_info")["exit_code"]
        letters = resolve_keycodes(self.shell, sorted(set(code)))
        for letter in code:
            self.input.chord(letters[letter])
        self.assertTrue(wait_until(lambda: self.page.events("unlocked"), 20), self.host.brixel_lines())
        self.assertIn("[Brixel] exit code typed, emitting auto-unlock", self.host.brixel_lines())
        self.assert_settings_back()

    def nothing_reached(self, marks, what):
        settle(0.5)
        self.assertEqual(self.reached(marks), [], what)
        self.assertTrue(wait_until(lambda: self.host.window()["active"], 10), what)

    def test_a_new_window_swipes_and_the_hot_corner_take_nothing_and_every_way_out_works(self):
        self.lock_again(first=True)
        lines = self.host.brixel_lines()
        self.assertTrue(any(l.startswith("[Brixel] set for the lock: focus-new-windows='strict'")
                            for l in lines), lines)

        # Windows another application opens while locked, then only keys, as a
        # cloth on the keyboard: one full screen on each monitor, so that a press
        # anywhere there tells whether it lies above the lock's windows. The lock's
        # windows present a terminal's class, which GNOME 43's strict mode holds
        # every new window back for: no focus, stacked below.
        self.assertIn(HELD_BACK, lines)
        here = self.peers[1]
        marks = [peer.mark() for peer in self.peers]
        self.pointer_to(1)
        # One command at a time: the peer reads a line each time its input wakes it.
        for peer, mark, command, count in ((self.peers[0], marks[0], "open 0", 1),
                                           (here, marks[1], "open 1", 1),
                                           (here, marks[1], "open", 2)):  # where the pointer is
            peer.command(command)
            self.assertTrue(wait_until(lambda: peer.since(mark).count("second mapped") == count, 10),
                            (command, peer.since(mark)))
        settle(1)  # the compositor maps them, and would focus one now
        for codes in ([KEY_A], [KEY_B], [KEY_SPACE], [KEY_LEFTALT, KEY_F4], [KEY_TAB], [KEY_A]):
            self.input.chord(codes)
        self.nothing_reached(marks, "windows opened while locked, keys alone")
        for monitor in (0, 1):
            for x, y in ((640, 400), (300, 200), (980, 200), (300, 600), (980, 600)):
                self.input.move(-10000, -10000)
                self.input.move(x + 1280 * monitor, y)
                self.input.button(True)
                self.input.button(False)
            self.input.chord([KEY_B])
            settle(0.5)
        self.nothing_reached(marks, "windows opened while locked, a press on each monitor")
        self.assertFalse(any("focus left" in l for l in self.host.brixel_lines()), self.host.brixel_lines())
        # The long press on the other monitor's cover ends the lock.
        self.long_press_ends_the_lock(monitor=1)

        # Sideways swipes, three and four fingers, each way, on either monitor.
        self.lock_again()
        marks = [peer.mark() for peer in self.peers]
        for monitor in (0, 1):
            for fingers in (3, 4):
                for dx in (-600, 600):
                    self.input.swipe(monitor, fingers, dx, 0, x=300)
                    settle(0.5)
                    for codes in ([KEY_A], [KEY_LEFTALT, KEY_F4]):
                        self.input.chord(codes)
                    self.nothing_reached(marks, f"monitor {monitor + 1}, {fingers} fingers by {dx}")
                    self.assertFalse(self.shell.overview_active())
        self.long_press_ends_the_lock(monitor=0)

        # The pointer pushed into the hot corner, then keys: no overview (the lock
        # switches the corner off; the headless shell fires it for no push, on or
        # off, so this shows no more than the typed code ending the lock after it).
        self.lock_again()
        marks = [peer.mark() for peer in self.peers]
        overview_lines = len([l for l in self.host.brixel_lines() if "overview" in l])
        self.input.move(-10000, -10000)
        for _ in range(60):
            self.input.move(-6, -6)
        settle(1)
        self.assertFalse(self.shell.overview_active())
        self.assertEqual(len([l for l in self.host.brixel_lines() if "overview" in l]), overview_lines)
        self.input.chord([KEY_A])
        self.nothing_reached(marks, "the hot corner")
        self.typed_code_ends_the_lock()


class QuestionOnTheShellTest(ShellSession):
    def test_deny_refuses_and_the_kept_deny_refuses_the_next_lock_at_once(self):
        answers = self.start_lock()
        self.answer_question(KEY_ESC)  # Deny
        self.assertEqual(self.answered(answers), "no_permission")
        lines = self.host.brixel_lines()
        self.assertIn("[Brixel] the compositor refused to let Brixel inhibit its shortcuts", lines)
        self.assertFalse(any(l.startswith(HOLD_PREFIX) for l in lines), lines)
        self.assert_settings_back()
        self.assertEqual(self.shell.kept_answers().get("com.brixel.app.desktop"), ["DENIED"])

        mark = len(self.host.stderr_lines)
        self.assertEqual(self.page.invoke("lock"), "no_permission")
        lines = [l for l in self.host.stderr_lines[mark:] if l.startswith("[Brixel] ")]
        self.assertIn("[Brixel] the compositor keeps a refusal to let Brixel inhibit its shortcuts", lines)
        self.assertNotIn(ASKING, lines)
        self.assert_settings_back()

    def test_a_question_nobody_answers_goes_away_and_a_late_answer_holds_nothing(self):
        answers = self.start_lock()
        self.assertTrue(self.host.wait_for_line(ASKING, 20), self.host.brixel_lines())
        self.assertEqual(self.answered(answers, 90), "no_permission")
        self.assertIn("[Brixel] no answer from the compositor within 30 s; taking it as a refusal",
                      self.host.brixel_lines())
        self.assert_settings_back()
        # The dialog is gone: the keys reach the other application again, and the
        # dialog's Allow key given late allows nothing.
        settle(1)
        self.input.chord([KEY_LEFTALT, KEY_TAB])
        peer = self.peers[0]
        self.assertTrue(wait_until(peer.has_focus, 10), peer.lines)
        mark = peer.mark()
        self.input.chord([KEY_ENTER])
        self.input.chord([KEY_A])
        self.assertTrue(wait_until(lambda: "key a" in peer.since(mark), 10), peer.since(mark))
        self.assertEqual(self.shell.kept_answers().get("com.brixel.app.desktop"), None)


if __name__ == "__main__":
    unittest.main()
