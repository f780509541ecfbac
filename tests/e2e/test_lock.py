"""The input lock in the real program under Xvfb and openbox: the grab, the hidden
pointer, the swallowed input, the two-second press, refusals, and what a lock leaves
behind. The page is played by listeners installed through the test host."""

import os
import threading
import time
import unittest

from harness import Home, TestHost, XServer, desktop_with_host, wait_until
from lock_helpers import Page, Probe, process_snapshot, settle, xdotool
from settings_support import SCHEMAS

LONG_PRESS_LINE = "[Brixel] long-press 2s reached, emitting auto-unlock"

# The desktop-settings steps around every lock write their own lines; the settings
# tests check those, these tests the grab's and the session's.
SETTINGS_LINES = ("[Brixel] desktop ", "[Brixel] no GNOME schema ", "[Brixel] left on ", "[Brixel] not on this desktop", "[Brixel] saved ", "[Brixel] disabled ", "[Brixel] set ",
                  "[Brixel] systemd-inhibit ", "[Brixel] restored ", "[Brixel] reset ",
                  "[Brixel] released power-key inhibit")


def is_settings_line(line):
    return line.startswith(SETTINGS_LINES)


def grab_lines(pointer, keyboard):
    return [f"[Brixel] XIGrabDevice OK id={pointer} (MASTER_POINTER)",
            f"[Brixel] XIGrabDevice OK id={keyboard} (MASTER_KEYBOARD)",
            f"[Brixel] X11 input grab active (xi2 master devices=[{pointer}, {keyboard}])"]


class LockTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x, cls.home, cls.host = desktop_with_host(cls)
        cls.page = Page(cls.host)
        cls.probe = Probe(cls.x)
        devices = cls.probe.devices()
        cls.pointer, cls.keyboard = devices["MASTER_POINTER"], devices["MASTER_KEYBOARD"]

    def setUp(self):
        self.page.forget_events()
        self.mark = len(self.host.brixel_lines())

    def tearDown(self):
        self.page.invoke("unlock")

    def new_lines(self):
        return [l for l in self.all_new_lines() if not is_settings_line(l)]

    def all_new_lines(self):
        return self.host.brixel_lines()[self.mark:]

    def assert_new_lines(self, expected):
        # Standard error is read on a thread of its own: on a busy machine a line may
        # come in a moment after the answer that followed it.
        wait_until(lambda: self.new_lines() == expected, timeout=5)
        self.assertEqual(self.new_lines(), expected)

    def both_free(self, timeout=5):
        # The server reads the ungrabs of a closed connection in its own time.
        free = {"MASTER_POINTER": "SUCCESS", "MASTER_KEYBOARD": "SUCCESS"}
        return wait_until(lambda: self.probe.try_grab() == free, timeout)

    def long_press_unlocks(self):
        before_press = time.time() * 1000
        # Held well past two seconds, so a busy machine's late timer still ends the
        # lock before the release; the release is what must not be needed.
        xdotool(self.x, "mousedown", "1", "sleep", "3", "mouseup", "1")
        self.assertTrue(wait_until(lambda: self.page.events("unlocked"), 30), self.new_lines())
        ended = self.page.events("auto-unlock")
        self.assertEqual([e["payload"] for e in ended], ["null"])
        # Never sooner than two seconds after a moment certainly before the press.
        self.assertGreaterEqual(ended[0]["at"] - before_press, 2000 - 10)
        # The press that ended it was the last thing the grab told the page.
        last = [(e["event"], e["payload"]) for e in self.page.events() if e["event"] != "hook-key"][-3:]
        self.assertEqual(last, [("long-press", '{"down":true}'), ("auto-unlock", "null"), ("unlocked", None)])

    def test_lock_grabs_hides_swallows_and_ends_on_a_two_second_press(self):
        with self.probe.watch() as window:
            # Without a lock the window gets what is typed and clicked: the check below means something.
            xdotool(self.x, "key", "a")
            xdotool(self.x, "click", "1")
            self.assertTrue(wait_until(lambda: len(window.input_seen()) >= 4), window.output)
            seen_before = len(window.input_seen())
            self.assertGreater(self.probe.cursor()[2], 0)

            self.assertEqual(self.page.invoke("lock"), "ok")
            self.assert_new_lines(grab_lines(self.pointer, self.keyboard))
            self.assertEqual(self.probe.try_grab(),
                             {"MASTER_POINTER": "ALREADY_GRABBED", "MASTER_KEYBOARD": "ALREADY_GRABBED"})
            self.assertEqual(self.probe.cursor(), (1, 1, 0))  # the invisible cursor is shown

            xdotool(self.x, "key", "a")
            xdotool(self.x, "type", "hi")
            xdotool(self.x, "click", "1")
            xdotool(self.x, "click", "3")
            # Keys reach the page as hook-key even without diagnostic mode, a press then its release.
            hooks = wait_until(lambda: len(self.page.events("hook-key")) >= 6 and self.page.events("hook-key"))
            self.assertEqual([e["payload"] for e in hooks[:2]], ['{"vk":38,"down":true}', '{"vk":38,"down":false}'])
            self.assertEqual([e["payload"] for e in hooks[2:6]],
                             ['{"vk":43,"down":true}', '{"vk":43,"down":false}',
                              '{"vk":31,"down":true}', '{"vk":31,"down":false}'])
            settle()
            self.assertEqual(window.input_seen()[seen_before:], [])  # nothing reached another client
            # Each button's press and release reach the page as the long press starting and ending.
            self.assertEqual([e["payload"] for e in self.page.events("long-press")],
                             ['{"down":true}', '{"down":false}'] * 2)

            # 1.9 s is not enough, and the measurement starts afresh on the next press.
            xdotool(self.x, "mousedown", "1", "sleep", "1.9", "mouseup", "1")
            settle(0.5)
            self.assertEqual(self.page.events("auto-unlock"), [])
            self.assertNotIn(LONG_PRESS_LINE, self.new_lines())
            self.assertFalse(self.both_free(timeout=0))

            self.long_press_unlocks()
            self.assertTrue(self.both_free())
            self.assert_new_lines(grab_lines(self.pointer, self.keyboard) + [LONG_PRESS_LINE])
            self.assertGreater(self.probe.cursor()[2], 0)  # the pointer is visible again

            xdotool(self.x, "key", "a")  # and the keyboard reaches other clients again
            self.assertTrue(wait_until(lambda: len(window.input_seen()) > seen_before), window.output)

    def test_lock_while_locked_answers_ok_and_grabs_nothing_more(self):
        self.assertEqual(self.page.invoke("lock"), "ok")
        before = process_snapshot(self.host.proc.pid)
        clients = self.probe.clients(self.host.proc.pid)
        self.assertEqual(self.page.invoke("lock"), "ok")
        self.assert_new_lines(grab_lines(self.pointer, self.keyboard))
        self.assertEqual(process_snapshot(self.host.proc.pid)["threads"], before["threads"])
        self.assertEqual(self.probe.clients(self.host.proc.pid), clients)
        self.page.invoke("unlock")
        self.assertTrue(self.both_free())

    def test_refused_while_another_client_holds_both_devices(self):
        before = process_snapshot(self.host.proc.pid)
        clients = self.probe.clients(self.host.proc.pid)
        with self.probe.hold("both") as other:
            self.assertEqual(set(other.statuses.values()), {"SUCCESS"})
            self.assertEqual(self.page.invoke("lock"), "no_permission")
            self.assert_in_order([
                f"[Brixel] XIGrabDevice id={self.pointer} status: ALREADY_GRABBED",
                f"[Brixel] XIGrabDevice id={self.keyboard} status: ALREADY_GRABBED",
                f"[Brixel] XI2 grab could not take id={self.pointer} (MASTER_POINTER), "
                f"id={self.keyboard} (MASTER_KEYBOARD)"])
            self.assert_refusal_gave_everything_back()
            # No session stayed open: no grab thread, no X connection of ours.
            after = process_snapshot(self.host.proc.pid)
            self.assertEqual(after["threads"], before["threads"])
            self.assertTrue(wait_until(lambda: self.probe.clients(self.host.proc.pid)[1:] == clients[1:]),
                            self.probe.clients(self.host.proc.pid))
        # Nothing of the refused lock holds the devices, and a retry takes them.
        self.assertTrue(self.both_free())
        self.mark = len(self.host.brixel_lines())
        self.assertEqual(self.page.invoke("lock"), "ok")
        self.assert_new_lines(grab_lines(self.pointer, self.keyboard))

    def assert_in_order(self, expected):
        """Each expected line comes, in this order, among the grab's and session's lines
        (a check of the devices before the lock may write its own lines first)."""
        lines = self.new_lines()
        rest = iter(lines)
        self.assertTrue(all(any(l == e for l in rest) for e in expected), (expected, lines))

    def assert_refusal_gave_everything_back(self):
        """The refused lock left every setting as it found it (never touched, or every
        suspended one given back) and left no file."""
        lines = self.all_new_lines()
        self.assertFalse(os.path.exists(self.home.state_file))
        if not any(is_settings_line(l) for l in lines):
            return
        refusal = next(i for i, l in enumerate(lines) if l.startswith("[Brixel] XI2 grab could not take "))
        self.assertEqual([l.split("=")[0].split(" (")[0] for l in lines[refusal + 1:]], [
            "[Brixel] restored overlay-key", "[Brixel] restored 50 gnome shortcuts",
            "[Brixel] reset xkb-options", "[Brixel] released power-key inhibit",
            "[Brixel] restored power-button-action", "[Brixel] restored 20 a11y keys",
            "[Brixel] restored xkb controls"])

    def test_a_half_grab_is_refused_and_gives_back_what_it_took(self):
        # Another client holds one master device for good: the lock takes the other,
        # keeps trying for a second, then gives it back and says no.
        for held, taken in (("pointer", "MASTER_KEYBOARD"), ("keyboard", "MASTER_POINTER")):
            with self.subTest(held=held):
                self.mark = len(self.host.brixel_lines())
                with self.probe.hold(held) as other, self.probe.watch() as window:
                    self.assertEqual(list(other.statuses.values()), ["SUCCESS"])
                    self.assertEqual(self.page.invoke("lock"), "no_permission")
                    ids = {"MASTER_POINTER": self.pointer, "MASTER_KEYBOARD": self.keyboard}
                    missing = "MASTER_POINTER" if held == "pointer" else "MASTER_KEYBOARD"
                    self.assert_in_order([
                        f"[Brixel] XIGrabDevice id={ids[missing]} status: ALREADY_GRABBED",
                        f"[Brixel] XI2 grab could not take id={ids[missing]} ({missing})"])
                    self.assertFalse([l for l in self.new_lines() if "X11 input grab active" in l])
                    self.assert_refusal_gave_everything_back()
                    # Nothing of ours holds the device it took: it is free at once.
                    self.assertEqual(self.probe.try_grab()[taken], "SUCCESS")
                    # And what is typed still reaches the focused window: nothing half-locked.
                    if held == "pointer":
                        xdotool(self.x, "key", "a")
                        self.assertTrue(wait_until(lambda: window.input_seen()), window.output)
                self.assertTrue(self.both_free())

    def test_a_button_still_down_over_our_window_is_waited_for(self):
        """The button that started the lock may still be down when the grab comes:
        our own window holds the pointer then. Released within the second, the lock
        holds both devices; held longer, it holds neither."""
        win = self.host.window()
        xdotool(self.x, "mousemove", str(win["x"] + win["width"] // 2), str(win["y"] + win["height"] // 2))
        for hold_on, answer in ((0.1, "ok"), (None, "no_permission")):
            with self.subTest(answer=answer):
                self.page.invoke("unlock")
                self.mark = len(self.host.brixel_lines())
                xdotool(self.x, "mousedown", "1")
                answers = []
                locking = threading.Thread(target=lambda: answers.append(self.page.invoke("lock")))
                locking.start()
                try:
                    busy = f"[Brixel] XIGrabDevice id={self.pointer} status: ALREADY_GRABBED"
                    self.assertTrue(wait_until(lambda: busy in self.new_lines(), timeout=60), self.new_lines())
                    if hold_on is not None:
                        time.sleep(hold_on)
                        xdotool(self.x, "mouseup", "1")
                    locking.join(60)
                finally:
                    xdotool(self.x, "mouseup", "1")
                    locking.join(60)
                self.assertEqual(answers, [answer])
                if answer == "ok":
                    lines = self.new_lines()
                    self.assertEqual(lines[0], busy)
                    self.assertEqual(sorted(lines[1:-1]), [
                        f"[Brixel] XIGrabDevice OK id={self.pointer} (MASTER_POINTER)",
                        f"[Brixel] XIGrabDevice OK id={self.keyboard} (MASTER_KEYBOARD)"])
                    self.assertEqual(lines[-1], f"[Brixel] X11 input grab active (xi2 master devices="
                                                f"[{self.pointer}, {self.keyboard}])")
                    self.assertEqual(self.probe.try_grab(),
                                     {"MASTER_POINTER": "ALREADY_GRABBED", "MASTER_KEYBOARD": "ALREADY_GRABBED"})
                    self.assertEqual(self.probe.cursor(), (1, 1, 0))
                else:
                    self.assert_in_order([busy, f"[Brixel] XI2 grab could not take id={self.pointer} (MASTER_POINTER)"])
                    self.assertFalse([l for l in self.new_lines() if "X11 input grab active" in l])
                    self.assertTrue(self.both_free())

    def test_another_clients_grab_that_ends_before_the_lock_takes_over_breaks_nothing(self):
        # Its end reaches the lock as the focus going out and the pointer leaving with
        # mode Ungrab, but it was not the lock's grab that ended: the lock holds on.
        with self.probe.watch():
            answers = []
            with self.probe.hold("both") as other:
                self.assertEqual(set(other.statuses.values()), {"SUCCESS"})
                locking = threading.Thread(target=lambda: answers.append(self.page.invoke("lock")))
                locking.start()
                busy = f"[Brixel] XIGrabDevice id={self.pointer} status: ALREADY_GRABBED"
                self.assertTrue(wait_until(lambda: busy in self.new_lines(), timeout=60), self.new_lines())
            locking.join(60)
            self.assertEqual(answers, ["ok"])
            settle(1.0)
            self.assertEqual(self.page.events("auto-unlock"), [])
            self.assertFalse([l for l in self.new_lines() if "grab lost" in l], self.new_lines())
            self.assertEqual(self.probe.try_grab(),
                             {"MASTER_POINTER": "ALREADY_GRABBED", "MASTER_KEYBOARD": "ALREADY_GRABBED"})

    def test_a_killed_grab_connection_ends_the_lock_as_the_long_press_does(self):
        actions = self.probe.actions()
        self.assertEqual(self.page.invoke("lock"), "ok")
        # Every keyboard loses its VT-switch keys (Ctrl+Alt+Fn) while locked.
        self.assertEqual({switch for _, switch in self.probe.guarded().values()}, {0})
        # XKillClient on the grab's connection (and its witness): the two without a window.
        self.assertEqual(self.probe.kill_windowless(self.host.proc.pid), 2)
        self.assertTrue(wait_until(lambda: self.page.events("unlocked"), 10), self.new_lines())
        # Given back on a connection of their own: the grab's is gone.
        self.assertTrue(wait_until(lambda: self.probe.actions() == actions), (actions, self.probe.actions()))
        self.assertEqual([e["payload"] for e in self.page.events("auto-unlock")], ["null"])
        lost = [l for l in self.new_lines() if "grab lost" in l]
        self.assertEqual(len(lost), 1, self.new_lines())
        self.assertTrue(lost[0].startswith("[Brixel] X11 event err: "), lost)
        self.assertTrue(lost[0].endswith("; grab lost, emitting auto-unlock"), lost)
        self.assertTrue(self.both_free())
        self.mark = len(self.host.brixel_lines())
        self.assertEqual(self.page.invoke("lock"), "ok")  # the next lock holds again
        self.assert_new_lines(grab_lines(self.pointer, self.keyboard))

    def test_a_pointer_mapped_to_no_button_cannot_keep_the_lock_on(self):
        """Another client maps every button to 0 while locked: the long press still
        ends the lock, and the mapping before the lock comes back."""
        before = self.probe.pointer_mapping()
        self.assertEqual(self.page.invoke("lock"), "ok")
        self.assertNotEqual(self.probe.pointer_mapping(none=True), before)
        self.assertTrue(wait_until(lambda: self.probe.pointer_mapping() == before), self.probe.pointer_mapping())
        self.long_press_unlocks()
        self.assertTrue(wait_until(lambda: self.probe.pointer_mapping() == before), self.probe.pointer_mapping())

    def test_a_master_pair_that_another_client_holds_is_never_left_out(self):
        # Added and held before the lock: refused, and the usual pair is free again.
        with self.probe.add_master_held("early") as other:
            self.assertEqual(other.statuses, ("SUCCESS", "SUCCESS"))
            self.assertEqual(self.page.invoke("lock"), "no_permission")
            self.assertIn(f"[Brixel] XI2 grab could not take id={other.pointer} (MASTER_POINTER), "
                          f"id={other.keyboard} (MASTER_KEYBOARD)", self.new_lines())
            statuses = {int(l.split()[0]): l.split()[2] for l in self.probe.lines("try")}
            self.assertEqual((statuses[self.pointer], statuses[self.keyboard]), ("SUCCESS", "SUCCESS"))
        self.probe.remove_master(other.pointer)

        # Added and held while locked, past the second of patience: the lock ends
        # as after the long press, and names the device it could not take.
        self.mark = len(self.host.brixel_lines())
        self.page.forget_events()
        self.assertEqual(self.page.invoke("lock"), "ok")
        began = time.time()
        with self.probe.add_master_held("late") as other:
            self.assertEqual(other.statuses, ("SUCCESS", "SUCCESS"))
            self.assertTrue(wait_until(lambda: self.page.events("unlocked"), 10), self.new_lines())
            self.assertGreaterEqual(time.time() - began, 1.0)  # it waited out the patience
            self.assertIn(f"[Brixel] X11 grab lost: XI2 grab could not take id={other.pointer} (MASTER_POINTER), "
                          "emitting auto-unlock", self.new_lines())
            self.assertEqual([e["payload"] for e in self.page.events("auto-unlock")], ["null"])
            statuses = {int(l.split()[0]): l.split()[2] for l in self.probe.lines("try")}
            self.assertEqual((statuses[self.pointer], statuses[self.keyboard]), ("SUCCESS", "SUCCESS"))
        self.probe.remove_master(other.pointer)

    def test_lock_and_long_press_cycles_leave_nothing_behind(self):
        pid = self.host.proc.pid
        before = process_snapshot(pid)
        clients_before = self.probe.clients(pid)
        for cycle in range(3):
            with self.subTest(cycle=cycle):
                self.page.forget_events()
                self.assertEqual(self.page.invoke("lock"), "ok")
                during = process_snapshot(pid)
                self.assertEqual(during["threads"], before["threads"] + 1)  # the grab thread
                # The grab's connection with its cursor, and the witness that watches it.
                self.assertEqual(self.probe.clients(pid)[1:], (clients_before[1] + 2, clients_before[2] + 1))
                self.long_press_unlocks()
                self.assertTrue(self.both_free())
        after = wait_until(lambda: (s := process_snapshot(pid))["threads"] == before["threads"] and s)
        self.assertTrue(after, process_snapshot(pid))
        self.assertEqual(after["sockets"], before["sockets"])
        self.assertEqual(after["children"], before["children"])
        self.assertTrue(wait_until(lambda: self.probe.clients(pid) == clients_before), self.probe.clients(pid))
        self.assertEqual(self.new_lines().count(LONG_PRESS_LINE), 3)


class DiagnosticModeTest(unittest.TestCase):
    def test_typed_keys_reach_the_page_as_hook_key_events(self):
        x = XServer()
        home = Home()
        host = TestHost(home.env(x.display, BRIXEL_DIAG="1"))
        try:
            page = Page(host)
            self.assertTrue(page.invoke("is_diag_mode"))
            self.assertEqual(page.invoke("lock"), "ok")
            xdotool(x, "type", "ab")
            xdotool(x, "key", "Return")
            hooks = wait_until(lambda: len(page.events("hook-key")) >= 6 and page.events("hook-key"))
            self.assertEqual([e["payload"] for e in hooks],
                             ['{"vk":38,"down":true}', '{"vk":38,"down":false}',
                              '{"vk":56,"down":true}', '{"vk":56,"down":false}',
                              '{"vk":36,"down":true}', '{"vk":36,"down":false}'])
            page.invoke("unlock")
        finally:
            host.stop()
            home.close()
            x.close()


class DesktopLineTest(unittest.TestCase):
    def test_the_line_names_the_window_manager_that_runs_and_what_is_held(self):
        x, home, host = desktop_with_host(self, XDG_CURRENT_DESKTOP="KDE")
        page = Page(host)
        self.assertEqual(page.invoke("lock"), "ok")
        page.invoke("unlock")
        lines = [l for l in host.brixel_lines() if l.startswith("[Brixel] desktop ")]
        # Openbox names no desktop, so the session's word decides; the name is the
        # one openbox gives itself on this display.
        self.assertEqual(lines, [
            "[Brixel] desktop KDE Plasma on X11 (XDG_CURRENT_DESKTOP=KDE, running Openbox); held: "
            "every key and button by the X grab, the window manager's shortcuts too, VT-switch and "
            "grab-break keys taken out of the keymap, the power keys through systemd-inhibit, "
            f"GNOME's settings in {len(SCHEMAS)} of {len(SCHEMAS)} schemas; not held: hot corners "
            "(their pointer barriers "
            "still report to the window manager)"])


class WaylandNoticeTest(unittest.TestCase):
    def test_an_empty_wayland_display_writes_the_notice_and_locks_through_x11(self):
        x = XServer()
        home = Home()
        host = TestHost(home.env(x.display, WAYLAND_DISPLAY="", XDG_SESSION_TYPE="Wayland"))
        try:
            page = Page(host)
            self.assertEqual(page.invoke("lock"), "ok")
            lines = host.brixel_lines()
            self.assertEqual(lines[0], "[Brixel] Wayland session detected \u2014 attempting X11 grab via "
                             "XWayland. Native Wayland clients will not be intercepted; this path is exploratory.")
            self.assertEqual([l for l in lines[1:] if not is_settings_line(l)], grab_lines(2, 3))
            self.assertTrue(is_settings_line(lines[1]), lines[1])  # the notice comes first
            page.invoke("unlock")
        finally:
            host.stop()
            home.close()
            x.close()


if __name__ == "__main__":
    unittest.main()
