"""The first frame the page paints is already the finished screen: translated and
styled, in the real engine. Nothing the first paint does not need may run before it,
but whatever is moved later must not leave a frame of English, of message keys or of
unstyled text on the screen. Under German and French locales (generated for the
test), a recorder injected at document start, beside the stub bridge, notes what
#root holds at the first animation frame that has any text in it (animation frames
run just before their frame is painted), which must match the settled screen."""

import gettext
import os
import tempfile
import unittest

from harness import BUILD_DIR, Home, Locales, XServer, wait_until
from page_driver import STUB, Page

LOCALE_DIR = os.path.join(BUILD_DIR, "locale")
LANGUAGES = {"de_DE.UTF-8": "de", "fr_FR.UTF-8": "fr"}

RECORDER = r"""
(() => {
  const look = () => {
    const root = document.getElementById("root");
    if (!root || !root.textContent.trim()) return requestAnimationFrame(look);
    const button = document.querySelector(".cta-button");
    window.__firstFrame = {
      lang: document.documentElement.lang,
      texts: [...root.querySelectorAll("*")].filter((e) => e.children.length === 0)
        .map((e) => e.textContent).filter((t) => t.trim()),
      body: getComputedStyle(document.body).backgroundColor,
      button: button ? getComputedStyle(button).backgroundColor : null,
      font: getComputedStyle(document.body).fontFamily,
    };
  };
  requestAnimationFrame(look);
})();
"""

SETTLED_JS = """
  const root = document.getElementById("root");
  return {
    lang: document.documentElement.lang,
    texts: [...root.querySelectorAll("*")].filter((e) => e.children.length === 0)
      .map((e) => e.textContent).filter((t) => t.trim()),
    font: getComputedStyle(document.body).fontFamily,
  };
"""


class FirstFrameTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.locales = cls.x = None
        cls.dir = tempfile.TemporaryDirectory(prefix="brixel-first-frame-")
        cls.bridge = os.path.join(cls.dir.name, "stub_with_recorder.js")
        with open(STUB) as stub, open(cls.bridge, "w") as out:
            out.write(RECORDER + "\n" + stub.read())
        try:
            cls.locales = Locales(*LANGUAGES)
            cls.x = XServer(1280, 800)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for part in (cls.x, cls.locales):
            if part is not None:
                part.close()
        cls.dir.cleanup()

    def first_and_settled(self, locale):
        home = Home()  # a first start: the help overlay shows above the idle screen
        self.addCleanup(home.close)
        page = Page(self.x, home, stub=False, BRIXEL_TEST_STUB_BRIDGE=self.bridge,
                    **self.locales.env(locale))
        self.addCleanup(page.close)
        self.assertTrue(wait_until(lambda: page.js("return !!window.__firstFrame;"), 10),
                        "no frame with text was seen")
        return page.js("return window.__firstFrame;"), page.js(SETTLED_JS)

    def test_first_frame_is_translated_and_styled(self):
        for locale, language in LANGUAGES.items():
            with self.subTest(language=language):
                tr = gettext.translation("brixel", LOCALE_DIR, languages=[language])
                first, settled = self.first_and_settled(locale)
                self.assertEqual(first["lang"], language)
                self.assertEqual(first["texts"], settled["texts"])
                self.assertIn(tr.gettext("Lock Keyboard and Mouse"), first["texts"])
                self.assertIn(tr.gettext("How to Use"), first["texts"])
                self.assertNotIn("Lock Keyboard and Mouse", first["texts"])
                # The page's own colours and font, not the engine's defaults.
                self.assertEqual(first["body"], "rgb(23, 63, 95)")
                self.assertEqual(first["button"], "rgb(32, 99, 155)")
                self.assertEqual(first["font"], settled["font"])
                self.assertIn("sans-serif", first["font"])


if __name__ == "__main__":
    unittest.main()
