"""The page over the real native side: with the keyboard held by another client,
"Lock Keyboard and Mouse" tells that reason and offers "Try Again" without ever taking the
screen; once the keyboard is free, "Try Again" locks, the page shows the lock's own
exit code, and the grab's long press still ends it. Typing the shown code marks its
letters and ends the lock. Skipped where the native side does not know `lock_info`
yet."""

import os
import time
import unittest

from harness import desktop, wait_until
from lock_helpers import Probe
from page_driver import Page

HELD_TEXT = ("Another program is holding the keyboard or the pointer, so Brixel cannot lock them. "
             "Close that program and try again.")
EXIT_CODE_JS = """const p = document.querySelector('.exit-code');
  return p && [p.querySelector('.code').textContent,
               [...p.querySelectorAll('.letter.typed')].map((l) => l.textContent).join('')];"""


class RealRefusalTest(unittest.TestCase):
    def setUp(self):
        self.x, self.home = desktop(self)
        self.home.live_inhibitor()
        self.page = Page(self.x, self.home, stub=False)
        self.addCleanup(self.page.close)
        known = self.page.js("""try { await window.brixel.invoke("lock_info"); return true; }
                                catch { return false; }""")
        if not known:
            self.skipTest("the native side does not answer lock_info yet")
        self.page.js("localStorage.setItem('help-seen', '1'); setTimeout(() => location.reload(), 0);")
        time.sleep(0.3)
        self.page.wait_ready()
        self.page.activate()

    def test_held_keyboard_refused_then_try_again_locks_and_the_long_press_ends_it(self):
        self.page.js("""window.__sizes = [];
          window.addEventListener('resize', () => window.__sizes.push([innerWidth, innerHeight]));""")
        with Probe(self.x).hold("keyboard"):
            self.page.click(".container > .cta-button")
            self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "needs-permission", 10))
        shown = self.page.js("""const m = document.querySelector('.permission-msg');
          return [m.dataset.refusal, m.textContent];""")
        self.assertEqual(shown, ["devices_held", HELD_TEXT])
        self.assertEqual(self.page.snapshot()["buttons"], ["Try Again"])
        self.assertEqual(self.page.js("return window.__sizes;"), [], "the window changed size")
        self.assertFalse(self.page.window()["fullscreen"])

        # The keyboard is free again: Try Again locks, and the page shows the lock's code.
        self.page.click(".container > .cta-button")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "locked", 15))
        self.assertTrue(self.page.wait_fullscreen(True))
        code, typed = wait_until(lambda: self.page.js(EXIT_CODE_JS), 5)
        self.assertRegex(code, r"^[acdefghjkmnprstuvwxy]{8}$")
        self.assertEqual(typed, "")
        # The grab's own two-second press ends it.
        self.page.xdo("mousedown", "1", "sleep", "2.4", "mouseup", "1")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "idle", 15))
        self.assertTrue(self.page.wait_fullscreen(False))

    def test_unwritable_record_refused_then_try_again_locks_once_it_can_be_written(self):
        # A folder, not empty, where the record belongs: no one, not even root, can
        # put the record in its place.
        blocker = os.path.join(self.home.state_file, "keep")
        os.makedirs(blocker)
        self.page.click(".container > .cta-button")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "needs-permission", 10))
        self.assertEqual(self.page.js("return document.querySelector('.permission-msg').dataset.refusal;"),
                         "record_unwritable")
        self.assertEqual(self.page.snapshot()["buttons"], ["Try Again"])
        self.assertFalse(self.page.window()["fullscreen"])

        os.rmdir(blocker)
        os.rmdir(self.home.state_file)
        self.page.key("Return")  # the focus is on Try Again
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "locked", 15))
        self.assertTrue(wait_until(lambda: os.path.exists(self.home.state_file), 10))
        self.assertTrue(self.page.wait_fullscreen(True))
        code, _ = wait_until(lambda: self.page.js(EXIT_CODE_JS), 5)
        self.page.xdo("type", "--delay", "120", code)
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "idle", 15))

    def test_typing_the_shown_code_marks_its_letters_and_ends_the_lock(self):
        self.page.click(".container > .cta-button")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "locked", 15))
        self.assertTrue(self.page.wait_fullscreen(True))
        code, _ = wait_until(lambda: self.page.js(EXIT_CODE_JS), 5)
        # Neither the next letter nor the first, which would count as one typed.
        wrong = next(c for c in "acdefghjkmnprstuvwxy" if c not in (code[0], code[3]))
        for keys, marked in [(code[:3], code[:3]), (wrong, "")]:
            self.page.xdo("type", "--delay", "120", keys)
            self.assertTrue(wait_until(lambda: self.page.js(EXIT_CODE_JS)[1] == marked, 5), keys)
        self.page.xdo("type", "--delay", "120", code)
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "idle", 15))
        self.assertTrue(self.page.wait_fullscreen(False))

if __name__ == "__main__":
    unittest.main()
