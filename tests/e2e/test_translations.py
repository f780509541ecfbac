"""The program in the user's language: the real program under a German or French
locale shows its menu and every text of its page from the catalogues; under the C
locale, or a language without a catalogue, every text is the English one. Each
translated text fits where the English one does, in the 400 x 460 window and at
full screen.

Screenshots of every state in every language go to BRIXEL_SCREENSHOT_DIR/translations
if that is set (to look at them), otherwise to a temporary folder that is removed."""

import gettext
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import BUILD_DIR, Home, Locales, Program, TestHost, XServer, wait_until
from page_driver import REAL_WINDOW, OtherWindow, Page
from reliability_support import js_call
from test_faults import path_without

SCREEN = (1280, 800)
WINDOW = (400, 460)
LOCALE_DIR = os.path.join(BUILD_DIR, "locale")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")

# Locale name -> catalogue language (None: the page must stay English).
LANGUAGES = {"C.UTF-8": None, "es_ES.UTF-8": None, "de_DE.UTF-8": "de", "fr_FR.UTF-8": "fr"}
GENERATED = [name for name in LANGUAGES if not name.startswith("C.")]
REFUSALS = ["devices_held", "other_instance", "record_unwritable", "compositor_refused", "compositor_silent"]

# The English texts, exactly as the program showed them before it had catalogues.
ENGLISH = {
    "help": ["Brixel", "How to Use", "Press the button to start.",
             "Clean your keyboard, trackpad, and screen.",
             "To stop, hold down any mouse button for two seconds, or type the letters shown on the screen.", "Got It",
             "Lock Keyboard and Mouse", "Tip: enable ", " for full F-row blocking.", "Fn Lock"],
    "idle": ["Brixel", "Lock Keyboard and Mouse", "Tip: enable ", " for full F-row blocking.", "Fn Lock"],
    "about": ["Brixel", "Brixel", "Version 1.0.1", "Free software under the MIT licence.", "brixel.app", "Close",
              "Lock Keyboard and Mouse", "Tip: enable ", " for full F-row blocking.",
              "Fn Lock"],
    "refused-devices_held": ["Brixel", "Another program is holding the keyboard or the pointer, so Brixel cannot "
                             "lock them. Close that program and try again.", "Try Again"],
    "refused-other_instance": ["Brixel", "Another Brixel of yours is already locking, on this desktop or another "
                               "display. End that lock first, then try again.", "Try Again"],
    "refused-record_unwritable": ["Brixel", "Brixel cannot write the file it needs to give your settings back "
                                  "after a crash, so it changed nothing. Make room on the disk or check your home "
                                  "folder's permissions.", "Try Again"],
    "refused-compositor_refused": ["Brixel", "Your desktop did not allow Brixel to block its shortcuts. Allow it in "
                                   "Settings under Apps, Brixel, then come back to this window.", "Open Settings"],
    "refused-compositor_silent": ["Brixel", "Your desktop did not answer when Brixel asked to block its shortcuts. "
                                  "Try again.", "Try Again"],
    "locking": ["Brixel", "Locking…", "Tip: enable ", " for full F-row blocking.", "Fn Lock"],
    "asking": ["Brixel", "Your desktop is asking whether Brixel may block its shortcuts. Choose Allow to continue."],
    "locked-window": ["Brixel", "Keyboard disabled", "Cursor hidden", "Clicking disabled",
                      "Long-press power button still works", "Long Press To Exit", "Long Press To Exit",
                      "Hold down any mouse button for two seconds, or type ", ".", *"kapsetum"],
    "locked": ["Brixel", "Keyboard disabled", "Cursor hidden", "Clicking disabled",
               "Long-press power button still works", "A", "Space", "focus lost",
               "Long Press To Exit", "Long Press To Exit", "Hold down any mouse button for two seconds, or type ", ".",
               *"kapsetum"],
}
# The menu's message ids: the underscore marks the mnemonic.
MENU_IDS = [["_Help", ["_How to Use", "_Support", "_Options…"]], ["_About", ["_About Brixel"]]]
ENGLISH_MENU = [[["Help", "h"], [["How to Use", "h"], ["Support", "s"], ["Options…", "o"]]],
                [["About", "a"], [["About Brixel", "a"]]]]


def shown_menu(menus):
    """[[title, mnemonic], [[label, mnemonic], ...]] of each menu, as the test host reads it."""
    return [[[m["title"], m["mnemonic"]], [[i["label"], i["mnemonic"]] for i in m["items"]]] for m in menus]


def with_mnemonic(label):
    """What GTK shows for a label with a mnemonic, and the mnemonic's key."""
    at = label.index("_")
    return [label[:at] + label[at + 1:], label[at + 1].lower()]

# Every element that holds text of its own: its place in the document, its text
# nodes, its texts for assistive technology, how many lines it takes and whether any
# of it is cut off or outside the viewport.
TEXTS_JS = r"""
  const path = (e) => {
    const parts = [];
    for (; e && e.id !== "root"; e = e.parentElement) {
      parts.unshift(e.tagName.toLowerCase() + (e.className ? "." + String(e.className).split(" ")[0] : "") +
                    ":" + [...e.parentElement.children].indexOf(e));
    }
    return parts.join(">");
  };
  const lines = (e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    const tops = [...range.getClientRects()].filter((r) => r.width > 0).map((r) => r.bottom);
    const distinct = [];
    for (const top of tops.sort((a, b) => a - b)) {
      if (!distinct.length || top - distinct[distinct.length - 1] > 4) distinct.push(top);
    }
    return distinct.length;
  };
  const clipped = (e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    const r = range.getBoundingClientRect();
    if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) return "outside the viewport";
    for (let a = e; a && a !== document.body; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflow === "visible" || a.clientWidth === 0) continue;
      const box = a.getBoundingClientRect();
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5)
        return "cut off by " + path(a);
    }
    return null;
  };
  const found = [];
  for (const e of document.querySelectorAll("#root *")) {
    const own = [...e.childNodes].filter((n) => n.nodeType === 3 && n.data.length).map((n) => n.data);
    const spoken = ["aria-label", "alt", "title", "aria-valuetext"].filter((a) => e.hasAttribute(a))
                                                                     .map((a) => e.getAttribute(a));
    if (!own.length && !spoken.length) continue;
    found.push({path: path(e), own, spoken, lines: own.length ? lines(e) : 0,
                clipped: own.length ? clipped(e) : null,
                prose: e.closest("p, ol, .fn-lock-hint") !== null});
  }
  const se = document.scrollingElement;
  return {lang: document.documentElement.lang, width: innerWidth, height: innerHeight,
          scrolls: se.scrollHeight > se.clientHeight || se.scrollWidth > se.clientWidth, texts: found};
"""


def template_ids():
    """The message ids of the build's template."""
    with open(os.path.join(BUILD_DIR, "po", "brixel.pot"), encoding="utf-8") as f:
        entries = f.read().split("\n\n")
    ids = []
    for entry in entries:
        quoted = re.search(r'^msgid ((?:".*"\n?)+)', entry, re.MULTILINE)
        if quoted:
            ids.append("".join(json.loads(q) for q in re.findall(r'".*"', quoted.group(1))))
    return [i for i in ids if i]


def catalogue(language):
    """The build's compiled catalogue for `language`, as gettext reads it."""
    return gettext.translation("brixel", localedir=LOCALE_DIR, languages=[language])


def own_texts(state):
    return [text for entry in state["texts"] for text in entry["own"]]


class TranslatedPageTest(unittest.TestCase):
    """Walks the page through every state in each language, once, then judges."""

    @classmethod
    def setUpClass(cls):
        cls.out = os.path.join(os.environ["BRIXEL_SCREENSHOT_DIR"], "translations") \
            if os.environ.get("BRIXEL_SCREENSHOT_DIR") else tempfile.mkdtemp(prefix="brixel-i18n-")
        os.makedirs(cls.out, exist_ok=True)
        cls.locales = cls.x = cls.home = cls.other = None
        try:
            cls.locales = Locales(*GENERATED)
            cls.x = XServer(*SCREEN)
            cls.home = Home()
            cls.other = OtherWindow(cls.x)  # takes the focus away once locked
            cls.states, cls.menus = {}, {}
            for name in LANGUAGES:
                cls.states[name], cls.menus[name] = cls.walk(name)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for part in (cls.other, cls.home, cls.x, cls.locales):
            if part is not None:
                part.close()
        if not os.environ.get("BRIXEL_SCREENSHOT_DIR"):
            shutil.rmtree(cls.out, ignore_errors=True)

    @classmethod
    def locale_env(cls, name):
        return {"LANG": name, "LC_ALL": name} if name.startswith("C.") else cls.locales.env(name)

    @classmethod
    def walk(cls, name):
        page = Page(cls.x, cls.home, **cls.locale_env(name))
        states = {}

        def capture(state):
            page.js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
            states[state] = page.js(TEXTS_JS)
            page.screenshot(os.path.join(cls.out, f"{name.split('.')[0]}-{state}.png"))

        def enter(answers, forward, screen):
            page.reload(answers, forward=forward)
            page.activate()
            page.click(".container > .cta-button")
            if not wait_until(lambda: page.js(f"return !!document.querySelector('{screen}');")):
                raise RuntimeError(f"{name}: {screen} did not appear")

        try:
            menu = page.host.menu()
            page.reload(help_seen=None)
            page.xdo("mousemove", "0", "0")  # no hover on a button
            capture("help")
            page.reload()
            capture("idle")
            page.fire("show-about")
            wait_until(lambda: page.js("return document.querySelector('.about-icon')?.complete;"))
            capture("about")
            page.reload()
            page.fire("lock-asking", True)  # Wayland: GNOME asks before the lock holds
            capture("asking")
            page.fire("lock-asking", False)

            for reason in REFUSALS:
                info = {"refusal": reason, "settings": True, "exit_code": None}
                enter({"lock": {"value": "no_permission"}, "lock_info": {"value": info}}, REAL_WINDOW,
                      ".permission-msg")
                page.xdo("mousemove", "0", "0")
                capture("refused-" + reason)

            enter({"lock": {"hold": True}}, REAL_WINDOW, ".cta-button.busy")
            page.xdo("mousemove", "0", "0")
            capture("locking")
            page.js("window.__stub.release('lock', {value: 'no_permission'});")

            # Locked in the window as it is: full screen is answered but not done.
            enter({"fullscreen(true)": {"value": None}}, REAL_WINDOW, ".exit-hint")
            capture("locked-window")
            page.fire("auto-unlock")
            wait_until(lambda: page.js("return !document.querySelector('.exit-hint');"))

            enter({"is_diag_mode": {"value": True}}, REAL_WINDOW, ".exit-hint")
            if not page.wait_fullscreen(True) or not wait_until(
                    lambda: page.js("return innerWidth;") == SCREEN[0]):
                raise RuntimeError(f"{name}: the locked page did not go full screen")
            # Pills live two seconds; a busy machine may take longer to read them, so
            # these stay (the page's two-second timers are held back).
            page.js("const real = window.setTimeout;"
                    "window.setTimeout = (f, ms, ...a) => (ms === 2000 ? 0 : real.call(window, f, ms, ...a));")
            page.activate()
            page.key("a", "space")
            wait_until(lambda: page.js("return document.querySelectorAll('.diag-pill').length;") == 2)
            cls.other.activate()
            page.activate()
            if not wait_until(lambda: page.js("return document.querySelectorAll('.diag-pill').length;") == 3):
                pills = page.js("return [...document.querySelectorAll('.diag-pill')].map((p) => p.textContent);")
                raise RuntimeError(f"{name}: the pills did not appear: {pills}")
            capture("locked")
            page.fire("lock-asking", True)
            capture("locked-asking")
            page.fire("lock-asking", False)
            page.fire("show-help")
            capture("locked-help")
            page.fire("show-about")
            capture("locked-about")
            page.fire("auto-unlock")
            page.wait_fullscreen(False)
        finally:
            page.close()
        return states, menu

    def translator(self, name):
        language = LANGUAGES[name]
        lookup = catalogue(language).gettext if language else (lambda text: text)
        return lambda text: lookup(text) if text else text  # "" would be the header

    # -- English --------------------------------------------------------------

    def test_english_is_exactly_as_before(self):
        for name in ("C.UTF-8", "es_ES.UTF-8"):
            for state, expected in ENGLISH.items():
                with self.subTest(locale=name, state=state):
                    self.assertEqual(own_texts(self.states[name][state]), expected)
                    self.assertEqual(self.states[name][state]["lang"], "en")
            with self.subTest(locale=name, part="menu"):
                self.assertEqual(shown_menu(self.menus[name]), ENGLISH_MENU)
        # Attributes read out to assistive technology too, and the overlays over the
        # full-screen page.
        self.assertEqual(self.states["es_ES.UTF-8"], self.states["C.UTF-8"])

    # -- German and French ----------------------------------------------------

    def expected_text(self, english, tr):
        """What the catalogue makes of one English text of the page."""
        for msgid in template_ids():
            if "{" not in msgid:
                continue
            names = re.findall(r"\{(\w+)\}", msgid)
            pattern = "^" + re.sub(r"\\\{(\w+)\\\}", r"(?P<\1>.*)", re.escape(msgid)) + "$"
            match = re.match(pattern, english)
            if match:
                text = tr(msgid)
                for placeholder in names:
                    text = text.replace("{" + placeholder + "}", tr(match.group(placeholder)))
                return text
        return tr(english)

    def test_page_and_menu_speak_the_catalogues_language(self):
        english = self.states["C.UTF-8"]
        for name, language in LANGUAGES.items():
            if not language:
                continue
            tr = self.translator(name)
            for state, shown in self.states[name].items():
                with self.subTest(locale=name, state=state):
                    self.assertEqual(shown["lang"], language)
                    self.assertEqual([e["path"] for e in shown["texts"]],
                                     [e["path"] for e in english[state]["texts"]])
                    for mine, theirs in zip(shown["texts"], english[state]["texts"]):
                        self.assertEqual("".join(mine["own"]), self.expected_text("".join(theirs["own"]), tr),
                                         mine["path"])
                        self.assertEqual(mine["spoken"], [self.expected_text(t, tr) for t in theirs["spoken"]],
                                         mine["path"])
            with self.subTest(locale=name, part="menu"):
                menu = shown_menu(self.menus[name])
                self.assertEqual(menu, [[with_mnemonic(tr(title)), [with_mnemonic(tr(i)) for i in items]]
                                        for title, items in MENU_IDS])
                # Each mnemonic picks one entry: in the bar, and in each menu.
                keys = [title[1] for title, _ in menu]
                self.assertEqual(len(set(keys)), len(keys), menu)
                for _, items in menu:
                    self.assertEqual(len({i[1] for i in items}), len(items), menu)
                ids = [[i["id"] for i in m["items"]] for m in self.menus[name]]
                self.assertEqual(ids, [[i["id"] for i in m["items"]] for m in self.menus["C.UTF-8"]])
        # Not a copy of the English page: most texts really are translated.
        for name in ("de_DE.UTF-8", "fr_FR.UTF-8"):
            same = set(own_texts(self.states[name]["idle"])) & set(own_texts(english["idle"]))
            self.assertLessEqual(same, {"Brixel", "Fn Lock"}, name)

    def test_every_text_fits_where_the_english_one_does(self):
        english = self.states["C.UTF-8"]
        for name in LANGUAGES:
            for state, shown in self.states[name].items():
                size = SCREEN if state.startswith("locked") and state != "locked-window" else WINDOW
                with self.subTest(locale=name, state=state):
                    self.assertEqual(shown["width"], size[0])
                    self.assertFalse(shown["scrolls"], "the page scrolls")
                    for mine, theirs in zip(shown["texts"], english[state]["texts"]):
                        if not mine["own"]:
                            continue
                        self.assertIsNone(mine["clipped"], f"{mine['path']} {mine['own']}")
                        # Controls and headings keep their lines; prose may take one more.
                        allowed = theirs["lines"] + (1 if theirs["prose"] else 0)
                        self.assertLessEqual(mine["lines"], allowed, f"{mine['path']} {mine['own']}")


class ReportLinesTest(unittest.TestCase):
    """The lines on standard error are the same in every language, down to the
    messages of the libraries in them (here GLib's, for a program it cannot start)."""

    def setUp(self):
        self.locales = Locales("de_DE.UTF-8", "fr_FR.UTF-8")
        self.addCleanup(self.locales.close)
        self.x = XServer()
        self.addCleanup(self.x.close)
        self.path = path_without("systemd-inhibit")
        self.addCleanup(shutil.rmtree, self.path, ignore_errors=True)

    def lock_and_unlock(self, env):
        home = Home()
        self.addCleanup(home.close)
        host = TestHost(home.env(self.x.display, PATH=home.bin + ":" + self.path, **env))
        try:
            self.assertEqual(host.js(js_call("lock"), timeout=60), {"ok": True, "value": "ok"})
            self.assertEqual(host.js(js_call("unlock"), timeout=60), {"ok": True, "value": None})
        finally:
            host.stop()
        # Process ids and counts differ from run to run; the words must not.
        return [re.sub(r"\d+", "#", line) for line in host.brixel_lines()]

    def test_report_lines_stay_english(self):
        english = self.lock_and_unlock({"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"})
        self.assertTrue(any(l.startswith("[Brixel] systemd-inhibit spawn failed: Failed to") and "(No such file or directory)" in l
                            for l in english), english)
        for name in ("de_DE.UTF-8", "fr_FR.UTF-8"):
            with self.subTest(locale=name):
                self.assertEqual(self.lock_and_unlock(self.locales.env(name)), english)


class InstalledProgramTest(unittest.TestCase):
    """`cmake --install` into a fresh tree: the installed program finds its own
    catalogues and paints the German menu and page the test host reads above."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="brixel-prefix-")
        cls.locales = cls.x = None
        try:
            # Under DESTDIR, as packaging does: some files go to absolute places (/etc).
            out = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", "/usr"],
                                 capture_output=True, text=True, env={**os.environ, "DESTDIR": cls.prefix})
            if out.returncode != 0:
                raise RuntimeError("cmake --install failed:\n" + out.stdout + out.stderr)
            cls.locales = Locales("de_DE.UTF-8")
            cls.x = XServer(*SCREEN)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for part in (cls.x, cls.locales):
            if part is not None:
                part.close()
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def shoot(self, argv, env, path):
        home = Home()
        program = Program(argv, home.env(self.x.display, **env), stdin=subprocess.PIPE)
        try:
            wid = wait_until(lambda: (self.x.run("xdotool", "search", "--onlyvisible", "--name", "^Brixel$")
                                      .stdout.split() or [None])[0], 20)
            self.assertIsNotNone(wid, "the Brixel window did not appear")
            self.x.run("xdotool", "mousemove", "0", "0")
            # Settled: the page has loaded and painted, two pictures a second apart agree.
            # A busy machine may take its time over the first paint; one that never
            # settles fails here rather than comparing a half-drawn picture.
            previous = path + ".before.png"
            self.x.run("import", "-window", wid, previous, check=True)
            settled = False
            deadline = time.monotonic() + 120
            while not settled and time.monotonic() < deadline:
                time.sleep(1)
                self.x.run("import", "-window", wid, path, check=True)
                settled = self.differing_pixels(previous, path) == 0 and self.colours(path) > 50
                if not settled:
                    os.replace(path, previous)
            self.assertTrue(settled, f"the window of {argv[0]} never settled on a painted page")
            return program.brixel_lines()
        finally:
            program.stop()
            home.close()

    def colours(self, path):
        """Colours of the page alone: below the 25 px menu bar, which GTK draws while a
        slow web process still shows a blank page."""
        out = self.x.run("convert", path, "-crop", "+0+25", "+repage", "-format", "%k", "info:")
        return int(out.stdout.strip() or 0)

    def differing_pixels(self, a, b):
        out = self.x.run("compare", "-metric", "AE", a, b, "null:")
        return int(float(out.stderr.split()[0]))

    def test_installed_program_shows_the_german_catalogue(self):
        shots = tempfile.mkdtemp(prefix="brixel-i18n-install-")
        try:
            installed = os.path.join(self.prefix, "usr", "bin", "brixel")
            german = self.locales.env("de_DE.UTF-8")
            english = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
            host = os.path.join(BUILD_DIR, "tests", "host", "brixel-test-host")
            paths = {k: os.path.join(shots, k + ".png") for k in ("installed-de", "host-de", "installed-c")}
            german_lines = self.shoot([installed], german, paths["installed-de"])
            self.shoot([host], german, paths["host-de"])
            english_lines = self.shoot([installed], english, paths["installed-c"])
            self.assertEqual(german_lines, english_lines, "report lines are not the same in every language")
            # The test host reads its German texts in the DOM (above); the installed
            # program paints the same picture, and not the English one.
            self.assertLess(self.differing_pixels(paths["installed-de"], paths["host-de"]), 200)
            self.assertGreater(self.differing_pixels(paths["installed-de"], paths["installed-c"]), 2000)
        finally:
            shutil.rmtree(shots, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
