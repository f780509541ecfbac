"""Screenshots of the real program's window in each state, with the layout checks a
look at them would make. Written to BRIXEL_SCREENSHOT_DIR if set (scripts/
screenshots.sh refreshes docs/screenshots that way), otherwise to a temporary
directory that is removed."""

import os
import shutil
import tempfile
import time
import unittest

from harness import Home, Locales, XServer, desktop, wait_until
from page_driver import Page, OtherWindow

SCREEN = (1024, 640)
WINDOW = (400, 460)  # a 25 px menu bar above a 400 x 435 page
MENU_BAR = 25
PAGE_BACKGROUND = (0x17, 0x3F, 0x5F)
REFUSALS = ["devices_held", "other_instance", "record_unwritable", "settings_unreadable", "record_unreadable",
            "compositor_refused", "compositor_silent", "thread_unavailable", "settings_returning"]
# The idle and the locked page at high scaling and with large text: the screen, what
# GTK is told, and how many screen pixels one of the page's pixels takes.
SCALED = {
    "hidpi": ((1280, 800), {"GDK_SCALE": "2"}, 2),
    "large-text": ((1024, 600), {"GDK_DPI_SCALE": "1.5"}, 1),
}

# Where the main column's pieces lie, and whether anything scrolls.
LAYOUT_JS = """
  const box = (s) => { const r = document.querySelector(s).getBoundingClientRect();
                       return {left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width}; };
  const se = document.scrollingElement;
  return {
    width: innerWidth, height: innerHeight,
    scrolls: se.scrollHeight > se.clientHeight || se.scrollWidth > se.clientWidth,
    boxes: Object.fromEntries(%s.map((s) => [s, document.querySelector(s) && box(s)])),
  };
"""


def screenshot_dir(cls):
    """BRIXEL_SCREENSHOT_DIR, or a temporary directory removed after `cls`'s tests."""
    out = os.environ.get("BRIXEL_SCREENSHOT_DIR")
    if out:
        os.makedirs(out, exist_ok=True)
        return out
    out = tempfile.mkdtemp(prefix="brixel-shots-")
    cls.addClassCleanup(shutil.rmtree, out, ignore_errors=True)
    return out


def settle(page):
    page.js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
    time.sleep(0.4)  # let transitions and the compositor settle


class ScreenshotTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = screenshot_dir(cls)
        cls.x = XServer(*SCREEN)
        cls.addClassCleanup(cls.x.close)
        cls.home = Home()
        cls.addClassCleanup(cls.home.close)
        cls.page = Page(cls.x, cls.home)
        cls.addClassCleanup(cls.page.close)

    def setUp(self):
        # Every picture starts from the idle window, whatever the test before it left.
        self.assertTrue(self.page.restore_window())
        self.assertTrue(wait_until(lambda: self.page.window()["width"] == WINDOW[0]))

    def shoot(self, name, size, page=None):
        page = page or self.page
        settle(page)
        self.assertEqual(page.screenshot(os.path.join(self.out, name)), size, name)

    def layout(self, *selectors, page=None):
        import json
        return (page or self.page).js(LAYOUT_JS % json.dumps(list(selectors)))

    def assert_centred_column(self, layout):
        self.assertFalse(layout["scrolls"])
        middle = layout["width"] / 2
        for selector, box in layout["boxes"].items():
            self.assertIsNotNone(box, selector)
            self.assertAlmostEqual((box["left"] + box["right"]) / 2, middle, delta=1.5, msg=selector)
            self.assertGreaterEqual(box["top"], 0, selector)
            self.assertLessEqual(box["bottom"], layout["height"], selector)

    def assert_backdrop_covers(self, selector):
        covers = self.page.js(f"""const r = document.querySelector('{selector}').getBoundingClientRect();
            return [r.left, r.top, r.width, r.height, getComputedStyle(document.querySelector('{selector}')).backgroundColor,
                    document.elementFromPoint(innerWidth / 2, 10) === document.querySelector('{selector}')];""")
        width, height = self.page.js("return [innerWidth, innerHeight];")
        self.assertEqual(covers, [0, 0, width, height, "rgba(0, 0, 0, 0.6)", True])

    def lock(self, answers=None):
        self.page.reload(answers, forward=["fullscreen", "center", "set_menu_visible"])
        self.page.activate()
        self.page.click(".container > .cta-button")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "locked"))
        self.assertTrue(self.page.wait_fullscreen(True))
        wait_until(lambda: self.page.js("return innerWidth;") == SCREEN[0])

    def unlock(self):
        self.page.fire("auto-unlock")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "idle"))
        self.assertTrue(self.page.wait_fullscreen(False))
        wait_until(lambda: self.page.window()["width"] == WINDOW[0])

    def pixel(self, path, x, y):
        out = self.x.run("convert", path, "-format", "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]",
                         "-crop", f"1x1+{x}+{y}", "info:", check=True).stdout
        return tuple(int(v) for v in out.split())

    def test_idle_help_and_about(self):
        # An earlier test may have just left full screen: let the window settle first.
        window = wait_until(lambda: (w := self.page.window())["view_width"] == WINDOW[0] and w) or self.page.window()
        self.assertEqual((window["width"], window["height"]), WINDOW)
        self.assertEqual((window["view_width"], window["view_height"]), (WINDOW[0], WINDOW[1] - MENU_BAR))
        self.assertTrue(window["menu_visible"])
        self.page.reload(help_seen=None)
        self.assertTrue(self.page.snapshot()["help"])
        self.assert_backdrop_covers(".help-overlay")
        self.shoot("idle-help.png", WINDOW)

        self.page.click(".help-dialog .cta-button")
        wait_until(lambda: not self.page.snapshot()["help"])
        self.page.xdo("mousemove", "0", "0")  # no hover on the button
        self.assert_centred_column(self.layout(".title", ".container > .cta-button", ".fn-lock-hint"))
        self.shoot("idle.png", WINDOW)
        # The picture holds the menu bar above the page.
        idle = os.path.join(self.out, "idle.png")
        self.assertNotEqual(self.pixel(idle, 200, MENU_BAR // 2), PAGE_BACKGROUND)
        self.assertEqual(self.pixel(idle, 200, MENU_BAR + 2), PAGE_BACKGROUND)
        self.assertEqual(self.pixel(idle, 200, WINDOW[1] - 2), PAGE_BACKGROUND)

        self.page.fire("show-about")
        wait_until(lambda: self.page.js("return document.querySelector('.about-icon')?.complete;"))
        self.assert_backdrop_covers(".about-overlay")
        self.shoot("about.png", WINDOW)

    def test_each_refusal_in_each_language(self):
        os.makedirs(os.path.join(self.out, "refused"), exist_ok=True)
        locales = Locales("de_DE.UTF-8", "fr_FR.UTF-8")
        self.addCleanup(locales.close)
        for lang in ("C", "de", "fr"):
            page = self.page
            if lang != "C":  # on a display and in a home of their own, beside this one
                x, home = desktop(self, size=SCREEN)
                page = Page(x, home, **locales.env(f"{lang}_{lang.upper()}.UTF-8"))
            try:
                for reason in REFUSALS:
                    with self.subTest(lang=lang, reason=reason):
                        info = {"refusal": reason, "settings": True, "exit_code": None}
                        if reason == "record_unreadable":  # as the native side names it
                            info["record_aside"] = "~/.local/state/brixel/dirty.json.unreadable"
                        page.reload({"lock": {"value": "no_permission"}, "lock_info": {"value": info}})
                        page.activate()
                        page.click(".container > .cta-button")
                        self.assertTrue(wait_until(lambda: page.snapshot()["screen"] == "needs-permission"))
                        self.assertFalse(page.window()["fullscreen"])
                        page.xdo("mousemove", "0", "0")
                        pieces = [".title", ".permission-msg"]
                        if page.js("return !!document.querySelector('.container > .cta-button');"):
                            pieces.append(".container > .cta-button")
                        self.assert_centred_column(self.layout(*pieces, page=page))
                        self.shoot(os.path.join("refused", f"{reason}-{lang}.png"), WINDOW, page)
            finally:
                if page is not self.page:
                    page.close()

    def test_locked_at_rest_and_half_way(self):
        self.lock()
        self.assert_centred_column(self.layout(".title", ".checklist", ".exit-hint"))
        self.shoot("locked.png", SCREEN)

        self.page.move_to(".exit-hint")
        self.page.xdo("mousedown", "1")
        self.assertTrue(wait_until(lambda: float(self.page.snapshot()["fill"].rstrip("%")) >= 49, 5, 0.02))
        # Stop the page's clock so the picture shows one moment of the press. A busy
        # machine may be past half way by then, so the drawn fill is held against the
        # press's own value at that moment (two frames later, when it is drawn).
        self.page.js("const now = performance.now(); performance.now = () => now;")
        half = self.page.js("""await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
            const box = document.querySelector('.exit-hint'), fill = box.querySelector('.fill');
            const label = box.querySelector('.label').getBoundingClientRect();
            return [fill.getBoundingClientRect().width / box.clientWidth, parseFloat(fill.style.width) / 100,
                    document.elementFromPoint(label.left + label.width / 2, label.top + label.height / 2).className];""")
        self.assertGreaterEqual(half[1], 0.49)
        self.assertLess(half[1], 1.0, "the press was over before its picture")
        self.assertAlmostEqual(half[0], half[1], delta=0.08)
        self.assertEqual(half[2], "label", "the label went under the fill")
        self.shoot("locked-half.png", SCREEN)
        self.page.js("delete performance.now;")
        self.page.xdo("mouseup", "1")
        self.unlock()

    def test_lock_modes_and_options(self):
        def info(**mode):
            return {"lock_info": {"value": {"refusal": None, "settings": False, "exit_code": "kapsetum", **mode}}}

        self.lock(info(unlock_after=300))
        self.page.fire("time-left", {"seconds": 272})
        self.page.fire("held-back", {"keys": 214, "clicks": 3})
        self.page.xdo("mousemove", "0", "0")
        self.assert_centred_column(self.layout(".title", ".checklist", ".exit-hint", ".lock-report"))
        self.shoot("locked-time-left.png", SCREEN)
        self.unlock()

        for screen, colour in [("black", (0, 0, 0)), ("white", (255, 255, 255))]:
            self.lock(info(screen=screen))
            for typed in (1, 2, 3):
                self.page.fire("exit-code", {"typed": typed})
            self.shoot(f"locked-{screen}.png", SCREEN)
            shot = os.path.join(self.out, f"locked-{screen}.png")
            # Plain from edge to edge above the ways out, which are drawn, dimmed, below.
            for x, y in [(2, 2), (SCREEN[0] - 3, 2), (SCREEN[0] // 2, SCREEN[1] // 3), (2, SCREEN[1] - 3)]:
                self.assertEqual(self.pixel(shot, x, y), colour, (screen, x, y))
            code = self.page.js("const r = document.querySelector('.exit-code .code').getBoundingClientRect();"
                                "return [r.left, r.top, r.width, r.height];")
            drawn = {self.pixel(shot, int(code[0] + code[2] * f), int(code[1] + code[3] / 2)) for f in
                     (0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9)}
            self.assertGreater(len(drawn), 1, f"the code is not drawn on the {screen} screen")
            self.unlock()

        self.lock(info(lock_pointer=False))
        self.page.xdo("mousemove", "0", "0")
        self.assert_centred_column(self.layout(".title", ".checklist", ".exit-hint", ".container > .cta-button"))
        self.shoot("locked-keyboard-only.png", SCREEN)
        self.unlock()

        self.page.reload()
        self.page.activate()
        self.page.key("ctrl+comma")
        self.assertTrue(wait_until(lambda: self.page.js("return !!document.querySelector('.options-dialog');")))
        self.page.xdo("mousemove", "0", "0")
        self.assert_backdrop_covers(".options-overlay")
        self.shoot("options.png", WINDOW)
        self.page.key("Escape")

    def test_diagnostic_pills(self):
        self.lock({"is_diag_mode": {"value": True}})
        self.page.key("a", "space", "Return", "F5")
        wait_until(lambda: len(self.page.snapshot()["pills"]) == 4)
        other = OtherWindow(self.x)
        try:
            other.activate()
            self.page.activate()
        finally:
            other.close()
        for vk in (10, 38, 300):
            self.page.host.emit_from_thread("hook-key", {"vk": vk, "down": True})
        self.assertTrue(wait_until(lambda: len(self.page.snapshot()["pills"]) == 8, 1.5, 0.02))
        stack = self.page.js("""const pills = [...document.querySelectorAll('.diag-pill')].map((p) => p.getBoundingClientRect());
            return [innerWidth - pills[0].right, pills[0].top, pills.every((p, i) => i === 0 || p.top > pills[i - 1].top)];""")
        self.assertAlmostEqual(stack[0], 16, delta=9)  # 1rem in, less the slide-in offset
        self.assertEqual(stack[1:], [16, True])
        self.shoot("pills.png", SCREEN)
        self.unlock()


class ScaledScreenshotTest(unittest.TestCase):
    """The idle and the locked page as someone with a HiDPI screen or large text sees
    them, each on a display and in a home of its own."""

    @classmethod
    def setUpClass(cls):
        cls.out = screenshot_dir(cls)

    def test_idle_and_locked_at_each_scale(self):
        for name, (screen, env, scale) in SCALED.items():
            with self.subTest(name):
                x, home = desktop(self, size=screen)
                page = Page(x, home, **env)
                self.addCleanup(page.close)
                self.shoot_idle_and_locked(page, name, screen, scale)

    def shoot_idle_and_locked(self, page, name, screen, scale):
        page.reload(forward=["fullscreen", "center", "set_menu_visible"])
        page.xdo("mousemove", "0", "0")  # no hover on the button
        window = page.window()
        settle(page)
        self.assertEqual(page.screenshot(os.path.join(self.out, f"idle-{name}.png")),
                         (window["width"] * scale, window["height"] * scale))

        # Pressed from the page: pointer coordinates are the other tests' business.
        page.js("document.querySelector('.container > .cta-button').click();")
        self.assertTrue(wait_until(lambda: page.snapshot()["screen"] == "locked"))
        self.assertTrue(page.wait_fullscreen(True))
        self.assertTrue(wait_until(lambda: page.window()["width"] * scale == screen[0]))
        settle(page)
        self.assertEqual(page.screenshot(os.path.join(self.out, f"locked-{name}.png")), screen)
        page.fire("auto-unlock")
        self.assertTrue(page.wait_fullscreen(False))


if __name__ == "__main__":
    unittest.main()
