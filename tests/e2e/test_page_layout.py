"""Every state of the page at high scaling (GDK_SCALE=2 on 1280 x 800), with large
text (GTK's font scale at 1.5, as the desktop's text scaling gives it, on 1024 x 600)
and on a small screen (1024 x 600), in English, German and French. Nothing is cut
and nothing overlaps: what does not fit a window or dialog scrolls and every piece
can be brought into view, and the locked screen, which nobody can scroll under the
grab, fits the screen as it is. Under large text the buttons still work where the
page has scrolled to them."""

import json
import unittest

from harness import Locales, XServer, Home, wait_until
from page_driver import REAL_WINDOW, Page

# Each piece of `scope`, scrolled into view (unless `fixed`): is it wholly inside the
# viewport, is its own content cut by its box, and does it overlap the piece before
# it in the column? And does the scroller have to scroll (unless `fixed`)?
LAYOUT_JS = """
  const [scope, scroller, fixed] = %s;
  const root = document.querySelector(scope);
  const pieces = [...root.querySelectorAll('h1, h2, li, p, button, img, .exit-hint, .code')]
    .filter((e) => !e.closest('.help-overlay, .about-overlay') || root.closest('.help-overlay, .about-overlay'));
  const name = (e) => e.tagName + '.' + e.className + ' ' + e.textContent.slice(0, 24);
  const outside = [], cut = [], overlaps = [];
  for (const piece of pieces) {
    if (!fixed) {
      piece.scrollIntoView({block: 'nearest', inline: 'nearest'});
      await new Promise((r) => requestAnimationFrame(r));
    }
    const r = piece.getBoundingClientRect();
    if (r.top < -0.5 || r.left < -0.5 || r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5)
      outside.push(name(piece));
    if (piece.scrollHeight > piece.clientHeight + 1 || piece.scrollWidth > piece.clientWidth + 1)
      cut.push(name(piece));
  }
  // The column's own pieces, top to bottom, never share a pixel row.
  const column = [...root.children].filter((e) => getComputedStyle(e).position !== 'fixed');
  for (let i = 1; i < column.length; i++) {
    const above = column[i - 1].getBoundingClientRect(), below = column[i].getBoundingClientRect();
    if (below.top < above.bottom - 0.5) overlaps.push(name(column[i - 1]) + ' / ' + name(column[i]));
  }
  const s = document.querySelector(scroller);
  return {pieces: pieces.length, outside, cut, overlaps, scrolls: s.scrollHeight > s.clientHeight + 1};
"""
SIZES = {
    "high scaling": ((1280, 800), {"GDK_SCALE": "2"}),
    "large text": ((1024, 600), {"GDK_DPI_SCALE": "1.5"}),
    "small screen": ((1024, 600), {}),
}
LANGUAGES = ["C.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"]
UNWRITABLE = {"refusal": "record_unwritable", "settings": False, "exit_code": None}
HELD = {"refusal": "devices_held", "settings": False, "exit_code": None}
CLEAN = {"outside": [], "cut": [], "overlaps": []}
# A lock with a time limit, its report line full (time left, keys and clicks held back).
TIMED = {"refusal": None, "settings": False, "exit_code": "kapsetum", "unlock_after": 300}


class LayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.locales = Locales(*LANGUAGES[1:])
        cls.addClassCleanup(cls.locales.close)
        cls.home = Home()
        cls.addClassCleanup(cls.home.close)

    def start(self, size, env, language):
        """The program on an X server of `size`; both end with `close()`."""
        x = XServer(*size)
        locale = {"LANG": language, "LC_ALL": language} if language.startswith("C.") else self.locales.env(language)
        try:
            page = Page(x, self.home, **env, **locale)
        except BaseException:
            x.close()
            raise
        page_close = page.close

        def close():
            page_close()
            x.close()
        page.close = close
        return page

    @staticmethod
    def layout(page, scope, scroller, fixed=False):
        shown = page.js(LAYOUT_JS % json.dumps([scope, scroller, fixed]))
        return shown, {key: shown[key] for key in CLEAN}

    @staticmethod
    def press(page, selector):
        page.js(f"document.querySelector({json.dumps(selector)}).click();")

    def test_every_state_fits_or_scrolls_at_each_size_and_language(self):
        for size_name, (size, env) in SIZES.items():
            for language in LANGUAGES if size_name != "small screen" else LANGUAGES[:1]:
                with self.subTest(size=size_name, language=language):
                    page = self.start(size, env, language)
                    try:
                        self.check_states(page, keyboard_only=language == LANGUAGES[0])
                    finally:
                        page.close()

    def check_states(self, page, keyboard_only=False):
        page.reload(help_seen=None)
        shown, faults = self.layout(page, ".help-dialog", ".help-overlay")
        self.assertEqual(faults, CLEAN, "help")
        self.assertGreaterEqual(shown["pieces"], 5)
        self.press(page, ".help-dialog .cta-button")
        self.assertTrue(wait_until(lambda: not page.snapshot()["help"]))

        page.fire("show-about")
        wait_until(lambda: page.js("return document.querySelector('.about-icon')?.complete;"))
        self.assertEqual(self.layout(page, ".about-dialog", ".about-overlay")[1], CLEAN, "about")
        page.key("Escape")
        self.assertTrue(wait_until(lambda: not page.snapshot()["about"]))
        self.assertEqual(self.layout(page, ".container", ".container")[1], CLEAN, "idle")

        page.fire("show-options")
        self.assertTrue(wait_until(lambda: page.js("return !!document.querySelector('.options-dialog');")))
        shown, faults = self.layout(page, ".options-dialog", ".options-overlay")
        self.assertEqual(faults, CLEAN, "options")
        self.assertGreaterEqual(shown["pieces"], 5)
        page.key("Escape")
        self.assertTrue(wait_until(lambda: not page.js("return !!document.querySelector('.options-dialog');")))

        for info in (UNWRITABLE, HELD):
            page.reload({"lock": {"value": "no_permission"}, "lock_info": {"value": info}})
            self.press(page, ".container > .cta-button")
            self.assertTrue(wait_until(lambda: page.snapshot()["screen"] == "needs-permission"))
            self.assertEqual(self.layout(page, ".container", ".container")[1], CLEAN, info["refusal"])

        # Locked, full screen, after a wrong letter, with a time limit and counts: the
        # longest the screen gets; and so again for a keyboard-only lock, with its button.
        for mode in [{}] + ([{"lock_pointer": False}] if keyboard_only else []):
            page.reload({"lock": {"value": "ok"}, "lock_info": {"value": {**TIMED, **mode}}}, forward=REAL_WINDOW)
            width = page.js("return innerWidth;")
            self.press(page, ".container > .cta-button")
            self.assertTrue(wait_until(lambda: page.snapshot()["screen"] == "locked"))
            self.assertTrue(page.wait_fullscreen(True))
            self.assertTrue(wait_until(lambda: page.js("return innerWidth;") != width))
            page.fire("exit-code", {"typed": 1})
            page.fire("exit-code", {"typed": 0})
            page.fire("held-back", {"keys": 2140, "clicks": 300})
            self.assertTrue(wait_until(lambda: page.js("return !!document.querySelector('.exit-status.wrong');")))
            self.assertTrue(page.js("return !!document.querySelector('.held-keys');"))
            shown, faults = self.layout(page, ".container", ".container", fixed=True)
            self.assertEqual(faults, CLEAN, f"locked {mode}")
            self.assertFalse(shown["scrolls"], f"the locked screen does not fit {mode}")
            page.fire("auto-unlock")
            self.assertTrue(page.wait_fullscreen(False))

    def test_under_large_text_the_scrolled_to_buttons_work(self):
        page = self.start(*SIZES["large text"], LANGUAGES[0])
        self.addCleanup(page.close)
        page.reload(help_seen=None)
        page.activate()
        self.assertTrue(self.layout(page, ".help-dialog", ".help-overlay")[0]["scrolls"],
                        "the help fits: the text is not scaled")
        page.click(".help-dialog .cta-button")
        self.assertTrue(wait_until(lambda: not page.snapshot()["help"]))

        page.reload({"lock": [{"value": "no_permission"}, {"hold": True}], "lock_info": {"value": UNWRITABLE}})
        page.activate()
        page.click(".container > .cta-button")
        self.assertTrue(wait_until(lambda: page.snapshot()["screen"] == "needs-permission"))
        self.assertEqual(page.snapshot()["buttons"], ["Try Again"])
        start = page.call_count()
        page.click(".container > .cta-button")
        self.assertEqual(page.wait_calls(["lock"], start), ["lock"])


if __name__ == "__main__":
    unittest.main()
