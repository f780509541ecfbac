"""The window's own area starts in the middle of the screen, and after an unlock the
page asks for it to be centred there again, so it never moves between the two: it
sits in the middle under GNOME's window manager on X11 (mutter,
whose title bar GTK's move does not count) as under openbox, whether the centring
comes while full screen is being left or with the window already back."""

import os
import re
import signal
import subprocess
import time
import unittest

from harness import desktop, wait_until
from page_driver import REAL_WINDOW, Page

SCREEN = (1280, 800)
WINDOW = (400, 460)
CENTRED = ((SCREEN[0] - WINDOW[0]) // 2, (SCREEN[1] - WINDOW[1]) // 2)


class Mutter:
    """mutter as the X server's window manager, in place of the fixture's openbox."""

    def __init__(self, x):
        x.wm.terminate()
        x.wm.wait(5)
        env = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
        self.proc = subprocess.Popen(["dbus-run-session", "--", "mutter", "--x11", "--replace", "--sm-disable"],
                                     env={**env, "DISPLAY": x.display}, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        found = wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in x.run("xprop", "-root").stdout, 20)
        if not found or self.proc.poll() is not None:
            self.close()
            raise RuntimeError("mutter did not start")

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait(10)


def client_area(x, wid):
    out = x.run("xwininfo", "-id", wid).stdout
    value = lambda name: int(re.search(name + r":\s+(-?\d+)", out).group(1))
    return value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")


class WindowCentreTest(unittest.TestCase):
    def test_centred_after_unlock_under_each_window_manager(self):
        for manager in ("mutter", "openbox"):
            with self.subTest(manager=manager):
                x, home = desktop(self, size=SCREEN)
                if manager == "mutter":
                    self.addCleanup(Mutter(x).close)
                page = Page(x, home)
                self.addCleanup(page.close)
                self.assertEqual(self.wait_centred(x, page), CENTRED + WINDOW, "at start")

                for when in ("leaving full screen", "already back"):
                    page.reload(forward=REAL_WINDOW)
                    page.activate()
                    page.xdo("windowmove", page.wid, "0", "0")  # away from the middle
                    time.sleep(0.3)
                    if when == "leaving full screen":
                        page.click(".container > .cta-button")
                        self.assertTrue(wait_until(lambda: page.snapshot()["screen"] == "locked"))
                        self.assertTrue(page.wait_fullscreen(True))
                    page.fire("auto-unlock")
                    self.assertTrue(page.wait_fullscreen(False))
                    self.assertEqual(self.wait_centred(x, page), CENTRED + WINDOW, when)

    @staticmethod
    def wait_centred(x, page):
        return wait_until(lambda: (a := client_area(x, page.wid))[:2] == CENTRED and a, 10) \
            or client_area(x, page.wid)


if __name__ == "__main__":
    unittest.main()
