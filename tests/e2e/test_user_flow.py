"""The whole road of one lock as a user walks it: the real page over the real
bridge, "Lock Keyboard and Mouse" clicked, the desktop grabbed, a two-second press to end it."""

import time
import unittest

from harness import Home, XServer, desktop, wait_until
from lock_helpers import Probe
from page_driver import Page

BOTH_GRABBED = {"MASTER_POINTER": "ALREADY_GRABBED", "MASTER_KEYBOARD": "ALREADY_GRABBED"}
BOTH_FREE = {"MASTER_POINTER": "SUCCESS", "MASTER_KEYBOARD": "SUCCESS"}


class UserFlowTest(unittest.TestCase):
    def setUp(self):
        self.x, self.home = desktop(self)
        self.home.live_inhibitor()
        self.page = Page(self.x, self.home, stub=False, BRIXEL_DIAG="1")
        self.addCleanup(self.page.close)
        self.probe = Probe(self.x)

    def screen(self):
        return self.page.snapshot()["screen"]

    def test_enter_then_long_press_gives_the_desktop_back(self):
        if self.page.snapshot()["help"]:
            self.page.click(".help-overlay .cta-button")
            self.assertTrue(wait_until(lambda: not self.page.snapshot()["help"]))

        self.page.click(".container > .cta-button")
        self.assertTrue(wait_until(lambda: self.screen() == "locked", 60), self.page.snapshot())
        self.assertTrue(self.page.wait_fullscreen(True))
        self.assertFalse(self.page.window()["menu_visible"])
        self.assertEqual(self.probe.try_grab(), BOTH_GRABBED)
        self.assertEqual(self.probe.cursor()[2], 0, "the pointer is visible while locked")

        # Keys typed while locked never reach the page as keys, only as hook reports.
        self.x.run("xdotool", "key", "a")
        pills = wait_until(lambda: [p for p in self.page.snapshot()["pills"] if "hook" in p[0]])
        self.assertEqual(pills[0][1], "vk 0x26")

        # One xdotool for both ends of a press: no process start-up between them. A short
        # press well clear of two seconds, as a slow machine may stretch it.
        self.x.run("xdotool", "mousedown", "1", "sleep", "1.5", "mouseup", "1")
        time.sleep(0.5)
        self.assertEqual(self.screen(), "locked", "a 1.5 s press must not unlock")

        self.x.run("xdotool", "mousedown", "1", "sleep", "2.3", "mouseup", "1")
        self.assertTrue(wait_until(lambda: self.screen() == "idle", 60), self.page.snapshot())
        self.assertTrue(self.page.wait_fullscreen(False))
        window = wait_until(lambda: (w := self.page.window())["width"] == 400 and w)
        self.assertEqual((window["width"], window["height"]), (400, 460))
        self.assertTrue(window["menu_visible"])
        menu = self.page.host.menu()
        self.assertEqual([m["title"] for m in menu], ["Help", "About"])
        self.assertEqual([i["id"] for m in menu for i in m["items"]],
                         ["how_to_use", "support_link", "options", "about_brixel"])
        self.assertTrue(wait_until(lambda: self.probe.try_grab() == BOTH_FREE))

        lines = self.page.host.brixel_lines()
        self.assertIn("[Brixel] long-press 2s reached, emitting auto-unlock", lines)
        self.assertTrue(any(l.startswith("[Brixel] X11 input grab active (xi2 master devices=[") for l in lines))


if __name__ == "__main__":
    unittest.main()
