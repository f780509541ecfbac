"""Large text: with GTK's font scale at 1.5 (GDK_DPI_SCALE, as the desktop's text
scaling gives it) the web view zooms the page, and the help, the about dialog and the
refusal screens no longer fit the 400 x 460 window. Nothing is lost: what does not fit
scrolls, every piece can be brought into view, and the buttons still work there."""

import json
import unittest

from harness import desktop, wait_until
from page_driver import Page

# Each piece of `scope`: scrolled into view, does it lie wholly inside the viewport?
# And does the page's scale really leave too little room (else the test proves nothing)?
REACHABLE_JS = """
  const scope = document.querySelector(%s);
  const pieces = [...scope.querySelectorAll('h1, h2, li, p, button, img')];
  const outside = [];
  for (const piece of pieces) {
    piece.scrollIntoView({block: 'nearest', inline: 'nearest'});
    await new Promise((r) => requestAnimationFrame(r));
    const r = piece.getBoundingClientRect();
    if (r.top < -0.5 || r.left < -0.5 || r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5)
      outside.push(piece.tagName + ' ' + piece.textContent.slice(0, 30));
  }
  const scroller = %s;
  return {pieces: pieces.length, outside, overflows: scroller.scrollHeight > scroller.clientHeight + 1};
"""
REFUSED = {"refusal": "record_unwritable", "settings": False, "exit_code": None}
HELD = {"refusal": "devices_held", "settings": False, "exit_code": None}


class TextScaleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x, cls.home = desktop(cls)
        cls.page = Page(cls.x, cls.home, GDK_DPI_SCALE="1.5")
        cls.addClassCleanup(cls.page.close)

    def reachable(self, scope, scroller):
        return self.page.js(REACHABLE_JS % (json.dumps(scope), scroller))

    def test_overlays_scroll_and_their_buttons_work(self):
        self.page.reload(help_seen=None)
        self.page.activate()
        shown = self.reachable(".help-dialog", "document.querySelector('.help-overlay')")
        self.assertTrue(shown["overflows"], "the help fits: the text is not scaled")
        self.assertGreaterEqual(shown["pieces"], 5)
        self.assertEqual(shown["outside"], [])
        # Scrolled to its button, a real click there dismisses the help.
        self.page.click(".help-dialog .cta-button")
        self.assertTrue(wait_until(lambda: not self.page.snapshot()["help"]))

        self.page.fire("show-about")
        wait_until(lambda: self.page.js("return document.querySelector('.about-icon')?.complete;"))
        shown = self.reachable(".about-dialog", "document.querySelector('.about-overlay')")
        self.assertEqual(shown["outside"], [])

    def test_refusal_screens_scroll_and_try_again_works(self):
        for info, button in [(REFUSED, None), (HELD, "Try Again")]:
            with self.subTest(info["refusal"]):
                self.page.reload({"lock": [{"value": "no_permission"}, {"hold": True}],
                                  "lock_info": {"value": info}}, forward=[])
                self.page.activate()
                self.page.click(".container > .cta-button")
                self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "needs-permission"))
                shown = self.reachable(".container", "document.querySelector('.container')")
                self.assertTrue(shown["overflows"], "the refusal fits: the text is not scaled")
                self.assertEqual(shown["outside"], [])
                self.assertEqual(self.page.snapshot()["buttons"], [button] if button else [])
                if button:
                    start = self.page.call_count()
                    self.page.click(".container > .cta-button")
                    self.assertEqual(self.page.wait_calls(["lock"], start), ["lock"])


if __name__ == "__main__":
    unittest.main()
