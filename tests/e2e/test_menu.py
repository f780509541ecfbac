"""The menu bar chosen from the keyboard, links handed to "xdg-open", and the bar
hidden and shown, in the real program under Xvfb."""

import json
import os
import time
import unittest

from harness import BUILD_DIR, Home, TestHost, XServer, desktop, desktop_with_host, start_host, wait_until
from menu_support import (Keyboard, RecordingOpener, openers_of, support_url,
                          wait_openers_gone)

EXPECTED_MENU = [
    {"title": "Help", "mnemonic": "h", "items": [
        {"id": "how_to_use", "label": "How to Use", "mnemonic": "h", "sensitive": True, "type": "GtkMenuItem"},
        {"id": "support_link", "label": "Support", "mnemonic": "s", "sensitive": True, "type": "GtkMenuItem"},
        {"id": "options", "label": "Options…", "mnemonic": "o", "sensitive": True, "type": "GtkMenuItem"},
    ]},
    {"title": "About", "mnemonic": "a", "items": [
        {"id": "about_brixel", "label": "About Brixel", "mnemonic": "a", "sensitive": True, "type": "GtkMenuItem"},
    ]},
]

# scripts/screenshots.sh sets BRIXEL_SCREENSHOT_DIR to refresh docs/screenshots.
SCREENSHOT = os.path.join(os.environ.get("BRIXEL_SCREENSHOT_DIR") or os.path.join(BUILD_DIR, "screenshots"),
                          "menu-open.png")

# Page-side recorders: the menu events and every key the page itself receives.
RECORD_PAGE = """
  window.__menuEvents = [];
  window.__keys = [];
  for (const name of ["show-help", "show-about", "show-options"]) {
    await window.brixel.listen(name, (e) => window.__menuEvents.push(e));
  }
  window.addEventListener("keydown", (e) => window.__keys.push(e.key), true);
"""


def open_url(url):
    return (f"try {{ return {{ok: true, value: await window.brixel.invoke('open_url', {{url: {json.dumps(url)}}})}}; }}"
            f" catch (e) {{ return {{ok: false, error: String(e.message)}}; }}")


def set_menu_visible(visible):
    return f"return await window.brixel.invoke('set_menu_visible', {{visible: {json.dumps(visible)}}});"


class MenuTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x, cls.home = desktop(cls)
        cls.opener = RecordingOpener(cls.home)
        cls.addClassCleanup(cls.opener.release)
        cls.host = start_host(cls, cls.home.env(cls.x.display))
        cls.host.js(RECORD_PAGE)
        cls.keyboard = Keyboard(cls.x)

    def setUp(self):
        self.reset()

    def reset(self):
        """No opener running, none recorded, no event or key seen by the page."""
        self.opener.release()
        self.assertTrue(wait_openers_gone(self.host.proc.pid))
        self.opener.forget()
        self.host.js("window.__menuEvents.length = 0; window.__keys.length = 0;")

    def events(self):
        return self.host.js("return window.__menuEvents;")

    def focus_page(self):
        """Gives the keyboard focus to the web view and proves the page gets keys. On a
        busy machine the click may land while a closing drop-down still holds the
        pointer, so it is tried a few times."""
        for _ in range(3):
            self.keyboard.focus()
            self.keyboard.click_page_corner()
            self.keyboard.press("a")
            if wait_until(lambda: "a" in self.host.js("return window.__keys;"), 4):
                break
        else:
            self.fail("the page does not have the keyboard focus")
        self.host.js("window.__keys.length = 0;")

    def choose(self, *keys):
        """F10 from the focused page, then the given keys, as a user would."""
        self.focus_page()
        self.keyboard.press("F10", *keys)

    def windows(self):
        """Our visible X windows: the main one, and a drop-down menu while one is open."""
        return self.x.run("xdotool", "search", "--onlyvisible", "--classname", "com.brixel.app").stdout.split()

    def choose_after_menu_opens(self, opener, *keys):
        """`opener` from the focused page; once its drop-down is on screen, `keys`."""
        self.focus_page()
        before = len(self.windows())
        self.keyboard.press(opener)
        self.assertTrue(wait_until(lambda: len(self.windows()) > before), f"{opener} opened no menu")
        self.keyboard.press(*keys)
        self.assertTrue(wait_until(lambda: len(self.windows()) == before), "the menu stayed open")

    def test_menu_structure(self):
        self.assertEqual(self.host.menu(), EXPECTED_MENU)

    def test_each_item_chosen_from_the_keyboard(self):
        help_shown = [{"event": "show-help", "payload": None}]
        about_shown = [{"event": "show-about", "payload": None}]
        support = [[support_url() + "#linux"]]
        cases = [
            ("How to Use", ("F10", "Down", "Return"), help_shown, []),
            ("Support", ("F10", "Down", "Down", "Return"), [], support),
            ("About Brixel", ("F10", "Right", "Down", "Return"), about_shown, []),
            # Mnemonics: Alt and the title's letter opens its menu, the item's letter chooses.
            ("How to Use by mnemonic", ("alt+h", "h"), help_shown, []),
            ("Support by mnemonic", ("alt+h", "s"), [], support),
            ("About Brixel by mnemonic", ("alt+a", "a"), about_shown, []),
            ("Options by mnemonic", ("alt+h", "o"), [{"event": "show-options", "payload": None}], []),
        ]
        for label, keys, events, runs in cases:
            with self.subTest(item=label):
                self.reset()
                self.choose_after_menu_opens(*keys)
                if events:
                    self.assertEqual(wait_until(self.events), events)
                if runs:
                    self.assertEqual(wait_until(self.opener.runs), runs)
                self.assertTrue(wait_openers_gone(self.host.proc.pid))
                self.assertEqual(self.events(), events)
                self.assertEqual(self.opener.runs(), runs)
                # The menu took F10 or the letters and the keys after them; none reached
                # the page (Alt goes down before any menu is chosen, so the page sees it).
                modifier = ["Alt"] if keys[0].startswith("alt+") else []
                self.assertEqual(self.host.js("return window.__keys;"), modifier)

    def test_f1_shows_the_help_from_the_page(self):
        for _ in range(2):  # and again: the key acts each time
            self.focus_page()
            self.keyboard.press("F1")
        expected = [{"event": "show-help", "payload": None}] * 2
        self.assertEqual(wait_until(lambda: len(self.events()) == 2 and self.events()), expected)
        # The key was the application's: the page never saw it.
        self.assertNotIn("F1", self.host.js("return window.__keys;"))

    def test_choosing_an_item_again_acts_again(self):
        self.choose("Down", "Return")
        self.choose("Down", "Return")
        self.assertEqual(wait_until(lambda: len(self.events()) == 2 and self.events()),
                         [{"event": "show-help", "payload": None}] * 2)
        self.choose("Down", "Down", "Return")
        self.choose("Down", "Down", "Return")
        self.assertEqual(wait_until(lambda: len(self.opener.runs()) == 2 and self.opener.runs()),
                         [[support_url() + "#linux"]] * 2)

    def test_addresses_reach_the_opener_unchanged(self):
        long_address = "https://example.com/" + "a" * (8 * 1024) + "?q=1&r=2#frag"
        cases = ["", "-x", "--help", "https://example.com/a b;$(id)'\"", long_address,
                 "mailto:ü@example.com"]
        for address in cases:
            with self.subTest(address=address[:40]):
                self.opener.forget()
                self.assertEqual(self.host.js(open_url(address)), {"ok": True, "value": None})
                self.assertEqual(wait_until(self.opener.runs), [[address]])
                self.assertTrue(wait_openers_gone(self.host.proc.pid))

    def test_address_with_nul_is_not_opened_cut_short(self):
        self.assertEqual(self.host.js(open_url("https://a.example/\u0000--evil")),
                         {"ok": True, "value": None})
        self.assertEqual(self.host.js(open_url("after")), {"ok": True, "value": None})
        self.assertTrue(wait_openers_gone(self.host.proc.pid))
        self.assertEqual(self.opener.runs(), [["after"]])

    def test_opener_output_stays_off_our_standard_output(self):
        # xdg-open prints its usage on standard output; the program keeps that empty.
        self.home.stand_in("xdg-open", "#!/bin/sh\necho \"opener-out $1\"\necho \"opener-err $1\" >&2\n")
        try:
            self.assertEqual(self.host.js(open_url("-x")), {"ok": True, "value": None})
            self.assertTrue(wait_openers_gone(self.host.proc.pid))
            self.assertTrue(self.host.wait_for_line("opener-out -x"))
            self.assertTrue(self.host.wait_for_line("opener-err -x"))
            self.assertEqual(self.host.js("return 1 + 1;"), 2)  # the control channel is intact
            self.assertFalse([e for e in self.host.events if "opener" in json.dumps(e)])
        finally:
            RecordingOpener(self.home)

    def test_openers_run_on_their_own_and_are_reaped(self):
        self.opener.hold()
        # Both calls answer while the first opener is still running.
        self.assertEqual(self.host.js(open_url("one")), {"ok": True, "value": None})
        self.assertEqual(self.host.js(open_url("two")), {"ok": True, "value": None})
        self.assertEqual(wait_until(lambda: len(self.opener.runs()) == 2 and self.opener.runs()),
                         [["one"], ["two"]])
        running = openers_of(self.host.proc.pid)
        self.assertEqual(len(running), 2)
        self.assertTrue(all(state != "Z" for _, _, state in running), running)

        self.opener.release()
        self.assertTrue(wait_openers_gone(self.host.proc.pid),
                        f"openers left behind: {openers_of(self.host.proc.pid)}")
        self.assertIsNone(self.host.proc.poll())

    def test_hidden_and_shown_bar_is_the_same_bar(self):
        self.assertEqual(self.host.js(set_menu_visible(False)), None)
        # The web view takes the room at the next layout, which a busy machine may delay.
        hidden = wait_until(lambda: (w := self.host.window())["view_height"] == w["height"] and w) \
            or self.host.window()
        self.assertFalse(hidden["menu_visible"])
        self.assertEqual(hidden["view_height"], hidden["height"], "the bar still takes room")
        # A hidden bar cannot be opened from the keyboard: the keys reach the page
        # (no Return: on the page that would press its focused button).
        self.choose("Down", "Escape")
        self.assertTrue(wait_until(lambda: "F10" in self.host.js("return window.__keys;")))
        self.assertEqual(self.events(), [])

        self.assertEqual(self.host.js(set_menu_visible(True)), None)
        self.assertEqual(self.host.js(set_menu_visible(True)), None)
        shown = wait_until(lambda: (w := self.host.window())["view_height"] < w["height"] and w)
        self.assertTrue(shown and shown["menu_visible"])
        self.assertEqual(self.host.menu(), EXPECTED_MENU)
        self.host.js("window.__keys.length = 0;")
        self.choose("Down", "Return")
        self.assertEqual(wait_until(self.events), [{"event": "show-help", "payload": None}])


class ScreenshotTest(unittest.TestCase):
    """The window with its Help menu open, from a fresh start: under Xvfb the web view
    does not always repaint where an earlier drop-down was."""

    def test_help_menu_open(self):
        x = XServer()
        home = Home()
        try:
            host = TestHost(home.env(x.display))
            try:
                # Over the idle screen, as the menu is met after the first run.
                host.js("localStorage.setItem('help-seen', '1'); setTimeout(() => location.reload(), 0);")
                host.wait_loaded()
                keyboard = Keyboard(x)
                keyboard.focus()
                keyboard.click_page_corner()
                keyboard.press("F10", pause=1.0)
                keyboard.screenshot(SCREENSHOT)
                self.assertGreater(os.path.getsize(SCREENSHOT), 0)
            finally:
                host.stop()
        finally:
            home.close()
            x.close()


class WindowKeysTest(unittest.TestCase):
    """Ctrl+W and Ctrl+Q from the page end the program as closing its window does."""

    def test_ctrl_w_and_ctrl_q_close_the_window_and_end_the_program(self):
        for key in ("ctrl+w", "ctrl+q"):
            with self.subTest(key=key):
                x, _, host = desktop_with_host(self)
                keyboard = Keyboard(x)
                keyboard.focus()
                keyboard.click_page_corner()
                time.sleep(0.3)
                x.run("xdotool", "key", "--clearmodifiers", key)
                self.assertTrue(wait_until(lambda: host.proc.poll() is not None, 15), f"{key} left the program running")
                self.assertEqual(host.proc.returncode, 0)
                self.assertEqual([l for l in host.stderr_lines if "CRITICAL" in l or "WARNING" in l], [])


class NoOpenerTest(unittest.TestCase):
    """Only the home's own bin directory on PATH, so the system's xdg-open is out of reach."""

    def test_missing_or_unusable_opener_is_silent(self):
        for kind in ("missing", "not executable"):
            with self.subTest(kind=kind):
                x = XServer()
                home = Home()
                try:
                    if kind == "not executable":
                        path = home.stand_in("xdg-open", "#!/bin/sh\ntouch \"$HOME/ran\"\n")
                        os.chmod(path, 0o644)
                    host = TestHost(home.env(x.display, PATH=home.bin))
                    try:
                        before = list(host.stderr_lines)
                        for address in ("https://example.com/", "-x", ""):
                            self.assertEqual(host.js(open_url(address)), {"ok": True, "value": None})
                        self.assertEqual(host.js("return await window.brixel.version();"), "1.0.1")
                        time.sleep(0.5)
                        self.assertIsNone(host.proc.poll())
                        self.assertEqual(host.stderr_lines[len(before):], [])
                        self.assertEqual(openers_of(host.proc.pid), [])
                        self.assertFalse(os.path.exists(os.path.join(home.root, "ran")))
                    finally:
                        host.stop()
                finally:
                    home.close()
                    x.close()


if __name__ == "__main__":
    unittest.main()
