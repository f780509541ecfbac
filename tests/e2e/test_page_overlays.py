"""The help overlay and the about dialog in the real program with its real bridge:
"help-seen" survives a restart with the same HOME, the menu's events show them, and
they are modal dialogs to the keyboard and to screen readers."""

import time
import unittest

from harness import Home, XServer, wait_until
from page_driver import Page

STEPS = ["Press the button to start.", "Clean your keyboard, trackpad, and screen.",
         "To stop, hold down any mouse button for two seconds, or type the letters shown on the screen."]

# Where the keyboard focus is, what is inert, and how each dialog announces itself.
MODAL_STATE_JS = """
  const a = document.activeElement;
  const dialog = (s) => { const d = document.querySelector(s);
    return d && [d.getAttribute('role'), d.getAttribute('aria-modal'),
                 document.getElementById(d.getAttribute('aria-labelledby'))?.textContent ?? null]; };
  return {
    focus: a === document.body ? 'body'
      : (a.closest('.about-dialog') ? 'about:' : a.closest('.help-dialog') ? 'help:' : '')
        + (a.matches('.about-dialog, .help-dialog') ? a.className : a.textContent),
    inert: [...document.querySelectorAll('[inert]')].map((e) => e.className),
    help: dialog('.help-dialog'), about: dialog('.about-dialog'),
  };
"""
BEHIND = ["title", "cta-button", "fn-lock-hint"]


class OverlayTest(unittest.TestCase):
    def setUp(self):
        self.x = XServer()
        self.addCleanup(self.x.close)
        self.home = Home()
        self.addCleanup(self.home.close)
        self.page = None
        self.addCleanup(lambda: self.page and self.page.close())

    def start(self, stub=False):
        if self.page:
            self.page.close()
        self.page = Page(self.x, self.home, stub=stub)
        self.page.activate()
        return self.page

    def shown(self, key):
        return self.page.snapshot()[key]

    def test_help_seen_survives_a_restart(self):
        page = self.start()
        self.assertTrue(self.shown("help"), "first run shows the help")
        dialog = page.js("""const d = document.querySelector('.help-overlay > .help-dialog');
          return [d.querySelector('h2').textContent, [...d.querySelectorAll('ol > li')].map((l) => l.textContent),
                  d.querySelector('.cta-button > .label').textContent];""")
        self.assertEqual(dialog, ["How to Use", STEPS, "Got It"])

        page.click(".help-dialog ol")  # inside the dialog: nothing
        time.sleep(0.3)
        self.assertTrue(self.shown("help"))
        page.click(".help-dialog .cta-button")
        self.assertTrue(wait_until(lambda: not self.shown("help")))
        self.assertEqual(page.js("return localStorage.getItem('help-seen');"), "1")

        page = self.start()
        time.sleep(0.5)
        self.assertFalse(self.shown("help"), "the help came back after a restart")

        # The menu's item shows it again, whatever is stored; the backdrop dismisses it.
        page.host.emit_from_thread("show-help")
        self.assertTrue(wait_until(lambda: self.shown("help")))
        page.click(".help-overlay", fx=0.5, fy=0.03)
        self.assertTrue(wait_until(lambda: not self.shown("help")))

    def test_empty_help_seen_still_shows_the_help(self):
        page = self.start()
        page.js("localStorage.setItem('help-seen', '');")
        page = self.start()
        self.assertTrue(self.shown("help"))

    def test_about_dialog_shows_icon_and_version(self):
        page = self.start()
        page.click(".help-dialog .cta-button")
        self.assertFalse(self.shown("about"))
        page.host.emit_from_thread("show-about")
        self.assertTrue(wait_until(lambda: self.shown("about")))
        self.assertEqual(self.shown("version"), "Version 1.0.1")
        icon = wait_until(lambda: page.js("""const i = document.querySelector('.about-icon');
          return i.complete && [i.alt, i.naturalWidth, i.naturalHeight, i.getBoundingClientRect().width];"""))
        self.assertEqual(icon, ["Brixel", 256, 256, 96])
        self.assertEqual(page.js("return document.querySelector('.about-title').textContent;"), "Brixel")
        self.assertEqual(page.js("return [...document.querySelectorAll('.about-dialog button')].map((b) => b.textContent);"),
                         ["Close"])

        page.click(".about-dialog")
        time.sleep(0.3)
        self.assertTrue(self.shown("about"), "a press inside the dialog closed it")
        page.click(".about-overlay", fx=0.5, fy=0.97)
        self.assertTrue(wait_until(lambda: not self.shown("about")))

    def modal(self):
        return self.page.js(MODAL_STATE_JS)

    def test_overlays_hold_the_keyboard_and_escape_closes_them(self):
        page = self.start(stub=True)
        page.reload(help_seen=None)
        page.activate()
        shown = self.modal()
        self.assertEqual(shown["help"], ["dialog", "true", "How to Use"])
        self.assertEqual(shown["focus"], "help:Got It")
        self.assertEqual(shown["inert"], BEHIND)
        start = page.call_count()

        # The focus starts on "Got It", Tab and Shift+Tab never leave the dialog, and
        # Return presses the button.
        for key in ["Tab", "Tab", "shift+Tab"]:
            page.key(key)
            self.assertEqual(self.modal()["focus"], "help:Got It", key)
        self.assertTrue(self.shown("help"))
        page.key("Return")
        self.assertTrue(wait_until(lambda: not self.shown("help")))
        self.assertEqual(page.js("return localStorage.getItem('help-seen');"), "1")
        self.assertEqual(self.modal()["inert"], [])

        # The focus goes to the screen's button, and Tab cycles the screen's stops
        # with no stop where nothing is focused, either way round.
        self.assertEqual(self.modal()["focus"], "Lock Keyboard and Mouse")
        for key, focus in [("Tab", "Fn Lock"), ("Tab", "Lock Keyboard and Mouse"), ("shift+Tab", "Fn Lock"),
                           ("shift+Tab", "Lock Keyboard and Mouse")]:
            page.key(key)
            self.assertEqual(self.modal()["focus"], focus, key)

        # The about dialog over the help: the top one holds the keys and closes first.
        page.fire("show-help")
        page.fire("show-about")
        shown = self.modal()
        self.assertEqual(shown["about"], ["dialog", "true", "Brixel"])
        self.assertEqual(shown["focus"], "about:Close")
        self.assertEqual(shown["inert"], BEHIND[:1] + ["help-overlay"] + BEHIND[1:])
        for key, focus in [("Tab", "about:brixel.app"), ("Tab", "about:Close"), ("shift+Tab", "about:brixel.app"),
                           ("shift+Tab", "about:Close")]:
            page.key(key)
            self.assertEqual(self.modal()["focus"], focus, key)
        page.key("Escape")
        self.assertTrue(wait_until(lambda: not self.shown("about")))
        self.assertTrue(self.shown("help"))
        self.assertEqual(self.modal()["focus"], "help:Got It")
        page.key("Escape")
        self.assertTrue(wait_until(lambda: not self.shown("help")))
        # The focus is back where it was, and nothing behind the dialogs was pressed.
        self.assertEqual(self.modal()["focus"], "Lock Keyboard and Mouse")
        self.assertEqual(page.calls(start), [])
        page.key("Escape")  # no overlay: Escape does nothing
        time.sleep(0.3)
        self.assertEqual(page.calls(start), [])
        self.assertFalse(self.shown("help") or self.shown("about"))

    def test_about_closes_from_the_keyboard_over_the_real_bridge(self):
        page = self.start()
        page.key("Return")  # the first-run help's "Got It"
        self.assertTrue(wait_until(lambda: not self.shown("help")))
        page.host.emit_from_thread("show-about")
        self.assertTrue(wait_until(lambda: self.shown("about")))
        about = page.js("""const d = document.querySelector('.about-dialog');
          return [...d.querySelectorAll('p, .cta-button')].map((e) => e.textContent);""")
        self.assertEqual(about[1:], ["Free software under the MIT licence.", "brixel.app", "Close"])
        self.assertEqual(self.modal()["focus"], "about:Close")
        page.key("Return")
        self.assertTrue(wait_until(lambda: not self.shown("about")))

    def test_failed_version_query_leaves_the_version_empty(self):
        page = self.start(stub=True)
        page.reload({"version": {"reject": "no"}})
        page.fire("show-about")
        self.assertTrue(wait_until(lambda: self.shown("about")))
        self.assertEqual(self.shown("version"), "Version ")


if __name__ == "__main__":
    unittest.main()
