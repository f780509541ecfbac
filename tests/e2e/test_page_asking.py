"""While the desktop asks the person whether the lock may take its shortcuts (GNOME
Shell's question on Wayland), the page says so, over the real bridge's events; the
screen goes on to the locked one or the refusal as the answer comes."""

import unittest

from harness import wait_until
from page_driver import PageFixture

ENTER = ".container > .cta-button"
ASKING = ("Your desktop is asking whether Brixel may block its shortcuts. "
          "Choose Allow to continue.")
READ_ASKING = "const e = document.querySelector('.asking-msg'); return e ? e.textContent : null;"


class PageAskingTest(PageFixture):
    def asked(self):
        self.page.reload({"lock": {"hold": True}})
        self.page.activate()
        self.page.click(ENTER)
        self.assertTrue(wait_until(lambda: "lock" in self.page.calls()))
        self.page.fire("lock-asking", True)
        self.assertTrue(wait_until(lambda: self.page.js(READ_ASKING) == ASKING))
        self.assertEqual(self.page.snapshot()["buttons"], [])  # nothing to press meanwhile

    def test_the_question_shows_until_the_answer_then_the_locked_screen(self):
        self.asked()
        self.page.fire("lock-asking", False)
        self.page.js("window.__stub.release('lock', {value: 'ok'});")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "locked"))
        self.assertIsNone(self.page.js(READ_ASKING))

    def test_a_refusal_ends_the_question_on_the_permission_screen(self):
        self.asked()
        self.page.fire("lock-asking", False)
        self.page.js("window.__stub.release('lock', {value: 'no_permission'});")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "needs-permission"))
        self.assertIsNone(self.page.js(READ_ASKING))


if __name__ == "__main__":
    unittest.main()
