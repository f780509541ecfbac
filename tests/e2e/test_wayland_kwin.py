"""The lock on KDE Plasma's own compositor (kwin_wayland on a virtual output, with its
Xwayland), input through KWin's fake-input protocol as a seat would send it. First
KWin's shortcuts are shown to act while unlocked (switching virtual desktops, which
KWin reports over its D-Bus); then, locked, none of them acts, a window opened while
locked gets neither the focus nor a key, the corner's screen edge does nothing, the
long press ends the lock, every setting comes back (a fresh read: the GNOME schemas,
KWin's own account of its scripts) and the shortcuts act again. KDE's holds outlive a killed Brixel: its crash watcher gives
them back."""

import json
import os
import signal
import threading
import time
import unittest

from gi.repository import GLib

from harness import Home, TestHost, wait_until
from kwin_support import KWin, available
from lock_helpers import Page
from settings_support import SCHEMAS, list_schemas
from wayland_support import Peer, settle

KEY_A, KEY_B, KEY_ESC, KEY_TAB, KEY_D, KEY_E, KEY_W, KEY_L = 30, 48, 1, 15, 32, 18, 17, 38
KEY_F1, KEY_F2, KEY_F3, KEY_F4 = 59, 60, 61, 62
KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTMETA = 29, 56, 125
# Two virtual desktops, so that KWin's desktop switching shows that a shortcut acts,
# and the top left corner's screen edge showing the desktop, which KWin reports too.
KWINRC = "[Desktops]\nNumber=2\nRows=1\n[ElectricBorders]\nTopLeft=ShowDesktop\n"
SWITCH_TO_2 = [KEY_LEFTCTRL, KEY_F2]
SWITCH_TO_1 = [KEY_LEFTCTRL, KEY_F1]
# KWin's default shortcuts a cloth may strike: the launcher key, the window switcher,
# desktops, show desktop, overview, present windows, the screen locker, the window
# menu, kill window, close window.
KWIN_SHORTCUTS = [
    [KEY_LEFTMETA], [KEY_LEFTALT, KEY_TAB], SWITCH_TO_2, [KEY_LEFTCTRL, KEY_F3],
    [KEY_LEFTCTRL, KEY_F4], [KEY_LEFTMETA, KEY_D], [KEY_LEFTMETA, KEY_E], [KEY_LEFTMETA, KEY_W],
    [KEY_LEFTMETA, KEY_L], [KEY_LEFTALT, KEY_F3], [KEY_LEFTCTRL, KEY_LEFTALT, KEY_ESC],
    [KEY_LEFTALT, KEY_F4],
]
HOLDS = ["global_shortcuts_blocked", "kwin_focus_script"]
DESKTOP_LINE = ("[Brixel] desktop KDE Plasma on Wayland (XDG_CURRENT_DESKTOP=KDE, running "
                "kwin_wayland); held: keys through KWin's shortcut inhibitor, X clients by an "
                "Xwayland grab where there is one, the power keys through systemd-inhibit, "
                f"GNOME's settings in {len(SCHEMAS)} of {len(SCHEMAS)} schemas (for GNOME's "
                "programs; KWin does not read them), KWin's screen edges, which KWin leaves idle "
                "while Brixel's full-screen window is active")


@unittest.skipIf(available(), available())
class KWinWaylandTest(unittest.TestCase):

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)
        self.kwin = KWin(self.home, config=KWINRC)
        self.addCleanup(self.kwin.close)
        self.input = self.kwin.input()
        self.addCleanup(self.input.close)
        self.before = list_schemas(self.home.env())
        self.host = TestHost(self.kwin.env(GDK_BACKEND="wayland"))
        self.addCleanup(self.host.stop)
        self.page = Page(self.host)
        self.assertTrue(wait_until(lambda: self.host.window()["active"], 10))

    def full_screen(self):
        self.host.js("await window.brixel.setFullscreen(true);")
        self.assertTrue(wait_until(lambda: self.host.window()["fullscreen"], 10))
        self.assertTrue(wait_until(lambda: self.host.window()["active"], 10))

    def showing_desktop(self):
        return self.kwin.call("/KWin", "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.KWin", "showingDesktop")))[0]

    def push_into_the_corner(self):
        """The pointer pressed into the top left corner for a second and a half,
        longer than KWin's edge waits before it acts."""
        self.input.at(300, 300)
        for _ in range(30):
            self.input.at(0, 0)
            self.input.move(-5, -5)
            time.sleep(0.05)

    def script_loaded(self):
        return self.kwin.call("/Scripting", "org.kde.kwin.Scripting", "isScriptLoaded",
                              GLib.Variant("(s)", ("brixel-keep-focus",)))[0]

    def assert_switches(self, acts):
        self.assertEqual(self.kwin.current_desktop(), 1)
        self.input.chord(SWITCH_TO_2)
        if acts:
            self.assertTrue(wait_until(lambda: self.kwin.current_desktop() == 2, 10),
                            "KWin's Ctrl+F2 did not switch desktops")
            self.input.chord(SWITCH_TO_1)
            self.assertTrue(wait_until(lambda: self.kwin.current_desktop() == 1, 10))
        else:
            settle(0.5)
            self.assertEqual(self.kwin.current_desktop(), 1, self.host.brixel_lines()[-6:])

    def lock(self):
        self.assertEqual(self.page.invoke("lock"), "ok")
        lines = self.host.brixel_lines()
        self.assertIn(DESKTOP_LINE, lines)
        self.assertIn("[Brixel] KDE: held " + ", ".join(HOLDS), lines)
        with open(self.home.state_file) as f:
            self.assertEqual(json.load(f)["kde_holds"], HOLDS)
        self.assertTrue(self.script_loaded())

    def assert_all_back(self):
        self.assertTrue(wait_until(lambda: not os.path.exists(self.home.state_file), 20),
                        self.host.brixel_lines()[-8:])
        self.assertEqual(list_schemas(self.home.env()), self.before)
        self.assertFalse(self.script_loaded())
        self.assert_switches(acts=True)

    def test_shortcuts_and_a_new_window_get_nothing_while_locked(self):
        # The corner acts under a window that is not full screen; KWin leaves its
        # edges idle while a full-screen window is active, as Brixel's is while locked.
        self.push_into_the_corner()
        self.assertTrue(wait_until(self.showing_desktop, 10), "the corner did not act")
        self.kwin.call("/KWin", "org.kde.KWin", "showDesktop", GLib.Variant("(b)", (False,)))
        self.assertTrue(wait_until(lambda: not self.showing_desktop(), 10))
        self.full_screen()
        self.assert_switches(acts=True)
        self.lock()
        self.push_into_the_corner()
        for chord in KWIN_SHORTCUTS:
            self.input.chord(chord)
        settle(0.5)
        self.assertFalse(self.showing_desktop(), "the corner acted while locked")
        self.assertEqual(self.kwin.current_desktop(), 1, "a KWin shortcut acted while locked")
        self.assertTrue(self.host.window()["active"], "a KWin shortcut took the focus")

        # A window opened while locked, with a key struck every few milliseconds the
        # while: KWin activates every new window, the activation goes straight back
        # to Brixel, and none of the keys, then or after, reaches the window.
        striking = []
        def strike():
            while not striking:
                self.input.chord([KEY_A])
                time.sleep(0.004)
        striker = threading.Thread(target=strike)
        striker.start()
        try:
            peer = Peer(self.kwin)
            self.addCleanup(peer.close)
            self.assertTrue(wait_until(lambda: "focus in" in peer.lines, 10), peer.lines)
            self.assertTrue(wait_until(lambda: not peer.has_focus(), 10), peer.lines)
            settle(0.5)
        finally:
            striking.append(True)
            striker.join(10)
        self.assertTrue(wait_until(lambda: self.host.window()["active"], 10))
        mark = peer.mark()
        for chord in [[KEY_A], [KEY_B]] + KWIN_SHORTCUTS:
            self.input.chord(chord)
        settle(0.5)
        self.assertEqual(peer.since(mark), [])
        self.assertEqual([l for l in peer.lines if l.startswith(("key", "button"))], [])
        self.assertEqual(self.kwin.current_desktop(), 1, "a KWin shortcut acted while locked")
        self.assertTrue(self.host.window()["active"])
        # KWin gives the focus back itself: no line asks for a button press, and the
        # lock-time line names what holds new windows back here.
        lines = self.host.brixel_lines()
        self.assertEqual([l for l in lines if "button is pressed" in l], [])
        self.assertIn("[Brixel] new windows held back while locked: KWin's script hands the "
                      "focus back to Brixel's windows at once (a key KWin handles in the "
                      "instant a window opens could reach it)", lines)

        self.input.at(640, 400)
        self.input.button(True)
        time.sleep(2.5)
        self.input.button(False)
        self.assertTrue(wait_until(lambda: self.page.events("unlocked"), 20), self.host.brixel_lines())
        self.assertIn("[Brixel] long-press 2s reached, emitting auto-unlock", self.host.brixel_lines())
        self.assertIn("[Brixel] KDE: gave back " + ", ".join(HOLDS), self.host.brixel_lines())
        self.assert_all_back()

    def test_the_crash_watcher_gives_kde_its_shortcuts_and_focus_back(self):
        self.full_screen()
        self.lock()
        self.assert_switches(acts=False)
        self.host.proc.send_signal(signal.SIGKILL)
        self.host.proc.wait(10)
        self.assert_all_back()


if __name__ == "__main__":
    unittest.main()
