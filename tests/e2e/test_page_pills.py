"""Diagnostic pills in the real program: hook-key events through the native event
path, real key presses and focus changes, the stack of eight and each pill's
two-second life."""

import time
import unittest

from harness import wait_until
from page_driver import PageFixture

DIAG_ON = {"is_diag_mode": {"value": True}}

# When each pill entered and left the page, by label.
WATCH_PILLS = """
  window.__pillLife = {};
  const pillsIn = (n) => n.classList?.contains('diag-pill') ? [n] : [...(n.querySelectorAll?.('.diag-pill') ?? [])];
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) for (const p of pillsIn(n)) window.__pillLife[p.textContent] = {added: performance.now()};
      for (const n of r.removedNodes) for (const p of pillsIn(n)) window.__pillLife[p.textContent].removed = performance.now();
    }
  }).observe(document.getElementById('root'), {subtree: true, childList: true});
"""


class PillTest(PageFixture):
    def setUp(self):
        self.page.activate()

    def pills(self):
        return self.page.snapshot()["pills"]

    def hook(self, vk, down=True):
        self.page.host.emit_from_thread("hook-key", {"vk": vk, "down": down})

    def lock(self, answers):
        self.page.reload(answers, forward=[])
        self.page.activate()
        self.page.click(".container > .cta-button")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "locked"))

    def test_hook_pills_show_the_key_code_in_hex(self):
        self.page.reload(DIAG_ON, forward=[])
        self.assertIn("hook-key", self.page.js("return window.__stub.listening();"))
        for vk in (5, 10, 300):
            self.hook(vk)
        self.hook(38, down=False)
        self.assertTrue(wait_until(lambda: len(self.pills()) == 3))
        time.sleep(0.3)
        self.assertEqual(self.pills(), [["diag-pill hook", "vk 0x05"], ["diag-pill hook", "vk 0x0a"],
                                        ["diag-pill hook", "vk 0x12c"]])
        style = self.page.js("""const s = getComputedStyle(document.querySelector('.diag-pill'));
                                return [s.animationName, s.animationDuration, s.animationFillMode];""")
        self.assertEqual(style, ["diag-fade", "2s", "forwards"])

    def test_ninth_pill_drops_the_oldest_and_each_lives_two_seconds(self):
        self.page.reload(DIAG_ON, forward=[])
        self.page.js(WATCH_PILLS)
        for vk in range(1, 5):
            self.hook(vk)
        time.sleep(0.8)
        for vk in range(5, 10):
            self.hook(vk)
        self.assertTrue(wait_until(lambda: len(self.pills()) == 8 and self.pills()[-1][1] == "vk 0x09"))
        self.assertEqual([label for _, label in self.pills()], [f"vk 0x{vk:02x}" for vk in range(2, 10)])
        # The first four go together, two seconds after they came; the rest later.
        self.assertTrue(wait_until(lambda: len(self.pills()) == 5, 5))
        self.assertTrue(wait_until(lambda: self.page.js("return !document.querySelector('.diag-stack');"), 5))
        life = self.page.js("return window.__pillLife;")
        # The ninth pill dropped the oldest when it came, before its two seconds were up.
        oldest, ninth = life["vk 0x01"], life["vk 0x09"]
        self.assertGreaterEqual(oldest["removed"], ninth["added"])
        self.assertLess(oldest["removed"] - oldest["added"], 1990, "the oldest lived out its two seconds")
        for vk in range(2, 10):
            span = life[f"vk 0x{vk:02x}"]
            self.assertGreaterEqual(span["removed"] - span["added"], 1990)

    def test_key_and_focus_pills_while_locked(self):
        self.lock(DIAG_ON)
        self.page.key("a", "space", "Return", "F5", "shift")
        expected = [["diag-pill key", "A"], ["diag-pill key", "Space"], ["diag-pill key", "Enter"],
                    ["diag-pill key", "F5"], ["diag-pill key", "Shift"]]
        self.assertTrue(wait_until(lambda: len(self.pills()) == 5))
        self.assertEqual(self.pills(), expected)
        self.other.activate()
        self.assertTrue(wait_until(lambda: ["diag-pill focus", "focus lost"] in self.pills()))
        self.page.activate()

        # Pressing under the pills still reaches the screen: they take no pointer input.
        self.page.key("b")
        self.page.js("window.__downs = 0; window.addEventListener('pointerdown', () => window.__downs++);")
        self.page.hold(".diag-pill", 0.2)
        self.assertEqual(self.page.js("return window.__downs;"), 1)

        # Unlocked: key presses and focus changes add no pills any more.
        self.page.fire("auto-unlock")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "idle"))
        self.assertTrue(wait_until(lambda: self.pills() == [], 10))
        self.page.key("c")
        self.other.activate()
        self.page.activate()
        time.sleep(0.5)
        self.assertEqual(self.pills(), [])

    def test_no_pill_ever_without_diagnostic_mode(self):
        for answer in ({"value": False}, {"reject": "no"}):
            with self.subTest(answer):
                self.lock({"is_diag_mode": answer})
                self.assertNotIn("hook-key", self.page.js("return window.__stub.listening();"))
                self.hook(10)
                self.page.fire("hook-key", {"vk": 11, "down": True})
                self.page.key("a", "Return")
                self.other.activate()
                self.page.activate()
                time.sleep(0.5)
                self.assertEqual(self.page.js("return document.querySelectorAll('.diag-stack, .diag-pill').length;"), 0)


if __name__ == "__main__":
    unittest.main()
