"""The long press as a user sees it during a real lock: the real program, its real
bridge and grab, xdotool's pointer. Under the grab the page gets no pointer input;
the exit box must still fill while the button is held, empty on a release or a
wheel step, and be full when the grab ends the lock."""

import time
import unittest

from harness import Home, XServer, desktop, wait_until
from page_driver import Page

# On the page's own clock (ms since the epoch, like the test's): each change of the
# fill, and each long-press and auto-unlock event as the page gets it.
WATCH = """
  const now = () => performance.timeOrigin + performance.now();
  window.__drawn = [];
  window.__grab = [];
  new MutationObserver(() => {
    const fill = document.querySelector('.exit-hint .fill');
    if (fill) window.__drawn.push([now(), parseFloat(fill.style.width)]);
  }).observe(document.getElementById('root'), {subtree: true, attributes: true, childList: true});
  for (const name of ['long-press', 'auto-unlock']) {
    await window.brixel.listen(name, (e) => window.__grab.push([now(), e.event, e.payload && e.payload.down]));
  }
"""

HOLD_MS = 2000  # the grab ends the lock after this long a press
DELAY_MS = 250  # the fill starts this long after the press


class UserLongPressTest(unittest.TestCase):
    def setUp(self):
        self.x, self.home = desktop(self)
        self.home.live_inhibitor()
        self.page = Page(self.x, self.home, stub=False)
        self.addCleanup(self.page.close)

    def xdo(self, *args):
        self.page.xdo(*args)

    def snapshot(self):
        return self.page.snapshot()

    def fill(self):
        return float((self.snapshot()["fill"] or "0%").rstrip("%"))

    def events(self):
        return self.page.js("return window.__grab;")

    def drawn(self, after=0):
        return [(at, f) for at, f in self.page.js("return window.__drawn;") if at >= after]

    def lock(self):
        self.page.activate()
        if self.snapshot()["help"]:
            self.page.key("Escape")
            self.assertTrue(wait_until(lambda: not self.snapshot()["help"]))
        self.page.click(".container > .cta-button")
        self.assertTrue(wait_until(lambda: self.snapshot()["screen"] == "locked", 60), self.snapshot())
        self.assertTrue(self.page.wait_fullscreen(True))
        self.page.js(WATCH)

    def test_exit_box_follows_the_held_button_under_the_grab(self):
        self.lock()

        # Held, then let go: the fill grows, then empties; the lock stays.
        self.xdo("mousedown", "1")
        self.assertTrue(wait_until(lambda: self.fill() > 10, 5, 0.02), "no fill while the button is held")
        self.xdo("mouseup", "1")
        self.assertTrue(wait_until(lambda: self.fill() == 0, 10, 0.02))
        self.assertEqual([e[1:] for e in self.events()], [["long-press", True], ["long-press", False]])
        self.assertEqual(self.snapshot()["screen"], "locked")

        # A wheel step while held cancels the press, on the page and in the grab.
        self.page.js("window.__grab.length = 0;")
        self.xdo("mousedown", "1")
        self.assertTrue(wait_until(lambda: self.fill() > 10, 5, 0.02))
        self.xdo("click", "4")
        self.assertTrue(wait_until(lambda: self.fill() == 0, 10, 0.02))
        cancelled_at = self.events()[-1][0]
        time.sleep(2.6)  # still held, far past two seconds
        self.assertEqual(self.snapshot()["screen"], "locked", "the wheel step did not cancel the grab's press")
        self.assertEqual([f for _, f in self.drawn(cancelled_at + 50) if f], [])
        self.xdo("mouseup", "1")
        self.assertTrue(wait_until(lambda: len(self.events()) == 4, 10, 0.02))
        self.assertEqual([e[1:] for e in self.events()],
                         [["long-press", True], ["long-press", True], ["long-press", False], ["long-press", False]])

        # Held to the end: progressing at 1.3 s, full when the grab lets go.
        self.page.js("window.__grab.length = 0;")
        time.sleep(0.3)
        before_press = time.time() * 1000
        self.xdo("mousedown", "1")
        self.assertTrue(wait_until(lambda: self.events(), 10, 0.01))
        pressed_at = self.events()[0][0]
        ended = wait_until(lambda: [e for e in self.events() if e[1] == "auto-unlock"], 10, 0.05)
        self.xdo("mouseup", "1")
        self.assertTrue(ended, "the grab did not end the lock")
        unlock_at = ended[0][0]
        # The grab's own timing, from a moment certainly before the press: never sooner
        # than two seconds.
        self.assertGreaterEqual(unlock_at - before_press, HOLD_MS - 10)

        # The fill follows the grab's press: nothing in the start delay, then growing,
        # never ahead of the time held (how far frames lag on a busy machine is the
        # benchmarks' concern).
        drawn = [(at, f) for at, f in self.drawn(pressed_at) if at < unlock_at]
        self.assertEqual([f for at, f in drawn if at - pressed_at < DELAY_MS - 5 and f], [])
        for at, f in drawn:
            allowed = 100 * max(0, at - pressed_at - DELAY_MS) / (HOLD_MS - DELAY_MS)
            self.assertLessEqual(f, allowed + 1, f"{f}% drawn {at - pressed_at:.0f} ms after the press")
        growing = [f for _, f in drawn if 0 < f < 100]
        self.assertGreater(len(set(growing)), 3, "the fill jumped instead of growing")
        self.assertEqual(growing, sorted(growing), "the fill shrank while the press was held")

        self.assertTrue(wait_until(lambda: self.snapshot()["screen"] == "idle", 60), self.snapshot())
        self.assertTrue(self.page.wait_fullscreen(False))
        self.assertIn("[Brixel] long-press 2s reached, emitting auto-unlock", self.page.host.brixel_lines())


if __name__ == "__main__":
    unittest.main()
