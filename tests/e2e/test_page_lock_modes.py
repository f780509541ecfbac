"""The lock's modes on the page in the real WebKit engine, over the stub bridge: the
time left and the held-back counts from their events, the black and white screens
with the ways out dimmed at the bottom, the Unlock button of a keyboard-only lock,
and the options dialog (modal, by keyboard, each option and the shortcut set
through its command)."""

import time
import unittest

from harness import Locales, desktop, wait_until
from page_driver import Page, PageFixture

# What the locked page shows besides the checklist and the ways out.
LOCKED_JS = """
  const q = (s) => document.querySelector(s);
  const text = (s) => q(s) ? q(s).textContent : null;
  const c = q('#root > .container');
  const style = getComputedStyle(c);
  return {
    container: c.className,
    background: style.backgroundColor,
    title: !!q('.title'), checklist: [...document.querySelectorAll('.checklist-item')].map((e) => e.textContent),
    time: text('.time-left'), timeHidden: q('.time-left')?.getAttribute('aria-hidden') ?? null,
    spoken: text('.time-left-spoken[role=status]'), spokenLive: q('.time-left-spoken')?.getAttribute('aria-live') ?? null,
    held: q('.held-keys') && [...document.querySelectorAll('.held-keys, .held-clicks')].map((e) => e.textContent),
    keys: text('.held-keys'), clicks: text('.held-clicks'),
    buttons: [...document.querySelectorAll('.container > .cta-button')].map((e) => e.textContent),
  };
"""

# Where the ways out lie and how they are drawn on a plain screen.
WAYS_OUT_JS = """
  const box = (s) => { const r = document.querySelector(s).getBoundingClientRect();
                       return {top: r.top, bottom: r.bottom}; };
  const look = (s) => { const e = document.querySelector(s), st = getComputedStyle(e);
    return [st.opacity, st.visibility, st.display !== 'none', st.color]; };
  return {hint: box('.exit-hint'), code: box('.exit-code'), height: innerHeight,
          hintLook: look('.exit-hint'), codeLook: look('.exit-code'),
          letters: [...document.querySelectorAll('.exit-code .letter.typed')].length};
"""

# Where the focus is in the options dialog, and what it announces.
OPTIONS_JS = """
  const d = document.querySelector('.options-dialog');
  const a = document.activeElement;
  const where = !a || a === document.body ? 'body'
    : (a.closest('.options-dialog') ? 'options:' : '') + (a.matches('input[type=radio]') ? a.name + '=' + a.value
      : a.id || a.textContent);
  return {
    dialog: d && [d.getAttribute('role'), d.getAttribute('aria-modal'),
                  document.getElementById(d.getAttribute('aria-labelledby'))?.textContent ?? null],
    focus: where,
    checked: [...document.querySelectorAll('.options-dialog input[type=radio]:checked')].map((e) => e.name + '=' + e.value),
    note: document.querySelector('.options-note')?.textContent ?? null,
    shortcut: document.querySelector('.shortcut-state')?.textContent ?? null,
    inert: [...document.querySelectorAll('[inert]')].map((e) => e.className),
  };
"""

NO_SHORTCUT = {"unlock_after": 0, "lock_pointer": True, "screen": "page",
               "shortcut": {"binding": None, "suggested": "<Super>F12"}}


def info(**mode):
    return {"value": {"refusal": None, "settings": False, "exit_code": "kapsetum", **mode}}


class LockModesTest(PageFixture):
    def setUp(self):
        self.page.activate()

    def lock(self, **mode):
        self.page.reload({"lock_info": info(**mode)}, forward=[])
        self.page.activate()
        self.page.js("document.querySelector('.container > .cta-button').click();")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "locked"))
        return self.locked()

    def locked(self):
        return self.page.js(LOCKED_JS)

    def unlock(self):
        self.page.fire("auto-unlock")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "idle"))

    def test_time_left_and_held_back_counts_follow_their_events(self):
        shown = self.lock(unlock_after=300)
        # Before the first event the time comes from the lock's own limit.
        self.assertEqual([shown["time"], shown["timeHidden"], shown["spoken"], shown["spokenLive"]],
                         ["Unlocks by itself in 5:00.", "true", "Unlocks by itself in 5:00.", "polite"])
        self.assertIsNone(shown["held"], "counts shown before anything was held back")
        # Each second shows; screen readers hear only the steps: each minute, 30 s, 10 s.
        for seconds, time_shown, spoken in [
            (299, "4:59", "5:00"), (241, "4:01", "5:00"), (240, "4:00", "4:00"), (239, "3:59", "4:00"),
            (61, "1:01", "1:01"),  # a jump past a minute is heard at once
            (60, "1:00", "1:00"), (59, "0:59", "1:00"), (31, "0:31", "1:00"), (30, "0:30", "0:30"),
            (11, "0:11", "0:30"), (10, "0:10", "0:10"), (1, "0:01", "0:10"),
        ]:
            self.page.fire("time-left", {"seconds": seconds})
            shown = self.locked()
            self.assertEqual([shown["time"], shown["spoken"]],
                             [f"Unlocks by itself in {time_shown}.", f"Unlocks by itself in {spoken}."], seconds)
        for payload, keys, clicks in [({"keys": 1, "clicks": 0}, "1 key held back", "0 clicks held back"),
                                      ({"keys": 214, "clicks": 1}, "214 keys held back", "1 click held back"),
                                      ({"keys": 301, "clicks": 3}, "301 keys held back", "3 clicks held back"),
                                      ({"keys": "a", "clicks": -1}, "301 keys held back", "3 clicks held back")]:
            self.page.fire("held-back", payload)
            shown = self.locked()
            self.assertEqual([shown["keys"], shown["clicks"]], [keys, clicks], payload)
        self.unlock()

        # A lock without a limit shows no time, whatever event comes.
        shown = self.lock(unlock_after=0)
        self.page.fire("time-left", {"seconds": 20})
        self.page.fire("held-back", {"keys": 5, "clicks": 2})
        shown = self.locked()
        self.assertIsNone(shown["time"])
        self.assertEqual(shown["held"], ["5 keys held back", "2 clicks held back"])
        self.unlock()
        # Events after the lock ended change nothing.
        self.page.fire("held-back", {"keys": 9, "clicks": 9})
        self.page.fire("time-left", {"seconds": 9})
        self.assertIsNone(self.locked()["held"])

    def test_black_and_white_screens_keep_the_ways_out_dimmed_at_the_bottom(self):
        for screen, background, text in [("black", "rgb(0, 0, 0)", "rgb(166, 166, 166)"),
                                         ("white", "rgb(255, 255, 255)", "rgb(89, 89, 89)")]:
            with self.subTest(screen=screen):
                shown = self.lock(screen=screen)
                self.assertEqual(shown["background"], background)
                self.assertFalse(shown["title"])
                self.assertEqual(shown["checklist"], [])
                self.page.fire("exit-code", {"typed": 2})
                ways = self.page.js(WAYS_OUT_JS)
                self.assertEqual(ways["hintLook"], ["1", "visible", True, text])
                self.assertEqual(ways["codeLook"], ["1", "visible", True, text])
                self.assertEqual(ways["letters"], 2, "the typed letters are not marked")
                # At the bottom: the code's last line within the container's padding.
                self.assertLess(ways["hint"]["bottom"], ways["code"]["top"])
                self.assertGreater(ways["code"]["bottom"], ways["height"] - 80)
                self.assertGreater(ways["hint"]["top"], ways["height"] / 2)
                # The long press on the page ends it as on the page screen.
                start = self.page.call_count()
                self.page.hold(".container", 2.6)
                self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "idle"))
                self.assertIn("unlock", self.page.calls(start))
        shown = self.lock(screen="page")
        self.assertEqual([shown["title"], shown["background"]], [True, "rgba(0, 0, 0, 0)"])
        self.unlock()

    def test_unlock_button_only_when_the_pointer_is_free(self):
        shown = self.lock(lock_pointer=True)
        self.assertEqual(shown["buttons"], [])
        self.unlock()

        shown = self.lock(lock_pointer=False)
        self.assertEqual(shown["buttons"], ["Unlock"])
        self.assertEqual(shown["checklist"], ["Keyboard disabled", "Mouse and touchpad still work",
                                              "Long-press power button still works"])
        self.assertEqual(self.page.js("return getComputedStyle(document.querySelector('.container')).cursor;"),
                         "default")
        start = self.page.call_count()
        self.page.click(".container > .cta-button")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "idle"))
        time.sleep(0.5)  # no long press runs on behind the click
        self.assertEqual(self.page.calls(start), ["fullscreen(false)", "set_menu_visible(true)", "unlock"])

        # The long press still works in this mode.
        self.lock(lock_pointer=False)
        start = self.page.call_count()
        self.page.hold(".checklist", 2.6)
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "idle"))
        self.assertEqual(self.page.calls(start).count("unlock"), 1)

    # -- the options dialog -------------------------------------------------

    def options(self):
        return self.page.js(OPTIONS_JS)

    def commands_since(self, start):
        return self.page.js(f"""return window.__calls.slice({start}).filter((c) => c.op === 'invoke')
                                 .map((c) => [c.command, c.command === 'get_options' ? null : c.args]);""")

    def open_by_keyboard(self):
        self.page.key("ctrl+comma")
        self.assertTrue(wait_until(lambda: self.options()["dialog"] is not None))
        return self.options()

    def test_options_dialog_is_modal_and_opened_by_keyboard_and_menu(self):
        self.page.reload({"get_options": {"value": NO_SHORTCUT}}, forward=[])
        self.page.activate()
        shown = self.open_by_keyboard()
        self.assertEqual(shown["dialog"], ["dialog", "true", "Options"])
        self.assertEqual(shown["focus"], "options:unlock-after=0")
        self.assertEqual(shown["checked"], ["unlock-after=0", "lock-pointer=true", "screen=page"])
        self.assertEqual(shown["shortcut"], "No shortcut yet. The key below is free; type another if you like.")
        self.assertEqual(shown["inert"], ["title", "cta-button", "fn-lock-hint"])
        self.assertEqual(self.page.js("return document.getElementById('shortcut-key').value;"), "<Super>F12")
        # Tab goes round the dialog's stops, either way, and never leaves it.
        stops = ["lock-pointer=true", "screen=page", "shortcut-key", "Add", "Close", "unlock-after=0"]
        for stop in stops:
            self.page.key("Tab")
            self.assertEqual(self.options()["focus"], "options:" + stop)
        for stop in reversed(stops[:-1]):
            self.page.key("shift+Tab")
            self.assertEqual(self.options()["focus"], "options:" + stop)
        self.page.key("Escape")
        self.assertTrue(wait_until(lambda: self.options()["dialog"] is None))
        self.assertEqual(self.options()["focus"], "Lock Keyboard and Mouse")
        self.assertEqual(self.options()["inert"], [])

        # The menu's event opens it too; while locked it does nothing.
        self.page.fire("show-options")
        self.assertTrue(wait_until(lambda: self.options()["dialog"] is not None))
        self.page.key("Return")  # on a choice: nothing
        self.page.click(".options-overlay", fx=0.5, fy=0.01)
        self.assertTrue(wait_until(lambda: self.options()["dialog"] is None))
        self.page.js("document.querySelector('.container > .cta-button').click();")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "locked"))
        self.page.fire("show-options")
        self.page.key("ctrl+comma")
        time.sleep(0.3)
        self.assertIsNone(self.options()["dialog"])
        self.unlock()

    def test_options_set_each_setting_and_the_shortcut(self):
        self.page.reload({"get_options": {"value": NO_SHORTCUT}}, forward=[])
        self.page.activate()
        self.open_by_keyboard()
        start = self.page.call_count()
        # The arrows pick within a group, as radio buttons do; each pick is one command.
        for keys, expected, checked in [
            (["Right"], {"name": "unlock-after", "value": 60}, "unlock-after=60"),
            (["Right", "Right"], {"name": "unlock-after", "value": 300}, "unlock-after=300"),
            (["Tab", "Right"], {"name": "lock-pointer", "value": False}, "lock-pointer=false"),
            (["Tab", "Right"], {"name": "screen", "value": "black"}, "screen=black"),
            (["Right"], {"name": "screen", "value": "white"}, "screen=white"),
        ]:
            since = self.page.call_count()
            self.page.key(*keys)
            self.assertTrue(wait_until(lambda: self.commands_since(since)[-1:] == [["set_option", expected]]), keys)
            self.assertIn(checked, self.options()["checked"])
        sets = [args["value"] for command, args in self.commands_since(start) if command == "set_option"]
        self.assertEqual(sets, [60, 120, 300, False, "black", "white"])

        # A refused change says so and shows what is stored again.
        self.page.answer(set_option={"reject": "unwritable"})
        self.page.key("Left")
        self.assertTrue(wait_until(lambda: self.options()["note"] == "Brixel could not save that option."))
        self.assertIn("screen=page", self.options()["checked"])

        # The shortcut: added with the suggested key, shown, removed; a taken key refused.
        bound = {**NO_SHORTCUT, "shortcut": {"binding": "<Super>F12", "suggested": "<Super>F11"}}
        self.page.answer(get_options={"value": bound})
        since = self.page.call_count()
        self.page.click(".shortcut-row .small-button")
        self.assertTrue(wait_until(lambda: self.options()["note"] == "Shortcut added."))
        self.assertEqual(self.commands_since(since), [["set_shortcut", {"binding": "<Super>F12"}], ["get_options", None]])
        self.assertEqual(self.options()["shortcut"], "Brixel locks when you press <Super>F12.")

        self.page.answer(get_options={"value": NO_SHORTCUT})
        since = self.page.call_count()
        self.page.click(".shortcut .small-button")
        self.assertTrue(wait_until(lambda: self.options()["note"] == "Shortcut removed."))
        self.assertEqual(self.commands_since(since), [["remove_shortcut", {}], ["get_options", None]])

        for answer, note in [({"value": {"ok": False, "reason": "taken"}},
                              "That key is already used by another shortcut. Pick another."),
                             ({"value": {"ok": False, "reason": "invalid"}},
                              "The desktop cannot read that key. Write it as <Super>F12 does."),
                             ({"value": {"ok": False, "reason": "unwritable"}}, "The desktop's shortcuts cannot be changed."),
                             ({"reject": "failed"}, "Brixel could not change the shortcut.")]:
            self.page.answer(set_shortcut=answer)
            # The person's own key goes as typed.
            self.page.js("document.getElementById('shortcut-key').focus();")
            self.page.key("ctrl+a")
            self.page.xdo("type", "<Control><Alt>k")
            since = self.page.call_count()
            self.page.key("Tab", "Return")
            self.assertTrue(wait_until(lambda: self.options()["note"] == note), note)
            self.assertEqual(self.commands_since(since)[0], ["set_shortcut", {"binding": "<Control><Alt>k"}])
            self.assertTrue(self.options()["shortcut"].startswith("No shortcut yet."))
        self.page.key("Escape")
        self.assertTrue(wait_until(lambda: self.options()["dialog"] is None))

        # Unreadable options: the dialog says so and still closes.
        self.page.answer(get_options={"reject": "no schema"})
        self.page.key("ctrl+comma")
        self.assertTrue(wait_until(lambda: self.options()["dialog"] is not None))
        self.assertEqual(self.page.js("return document.querySelector('.options-note').textContent;"),
                         "Brixel cannot read its options right now.")
        self.assertEqual(self.options()["focus"], "options:Close")
        self.page.key("Return")
        self.assertTrue(wait_until(lambda: self.options()["dialog"] is None))


class RealOptionsTest(unittest.TestCase):
    """The dialog over the real program: each choice and the shortcut land in the
    settings store, read afresh there."""

    def test_the_dialog_writes_the_stored_options_and_the_shortcut(self):
        x, home = desktop(self)
        page = Page(x, home, stub=False)
        self.addCleanup(page.close)
        page.activate()
        # A first start shows the help; it goes as a person sends it away.
        self.assertTrue(wait_until(lambda: page.snapshot()["help"]))
        page.key("Escape")
        self.assertTrue(wait_until(lambda: not page.snapshot()["help"]))
        options = lambda: page.js(OPTIONS_JS)
        page.key("ctrl+comma")
        self.assertTrue(wait_until(lambda: options()["dialog"] is not None))
        app = "com.brixel.app"
        for keys, key, stored in [(["Right"], "unlock-after", "uint32 60"),
                                  (["Tab", "Right"], "lock-pointer", "false"),
                                  (["Tab", "Right"], "screen", "'black'")]:
            page.key(*keys)
            self.assertTrue(wait_until(lambda: home.gsettings("get", app, key) == stored, 20),
                            (key, home.gsettings("get", app, key)))

        # Added with the suggested key, then removed, from the same place.
        media = "org.gnome.settings-daemon.plugins.media-keys"
        own = media + ".custom-keybinding:/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/brixel-lock/"
        page.click(".shortcut-row .small-button")
        self.assertTrue(wait_until(lambda: options()["note"] == "Shortcut added.", 20), options())
        self.assertIn("brixel-lock", home.gsettings("get", media, "custom-keybindings"))
        self.assertEqual(home.gsettings("get", own, "name"), "'Lock with Brixel'")
        self.assertRegex(home.gsettings("get", own, "command"), r"/brixel'? --lock[\"']$")
        page.click(".shortcut .small-button")
        self.assertTrue(wait_until(lambda: options()["note"] == "Shortcut removed.", 20), options())
        self.assertNotIn("brixel-lock", home.gsettings("get", media, "custom-keybindings") or "")

        # The next lock takes them: a black screen, the keyboard alone, its own Unlock.
        page.key("Escape")
        self.assertTrue(wait_until(lambda: options()["dialog"] is None))
        page.click(".container > .cta-button")
        self.assertTrue(wait_until(lambda: page.snapshot()["screen"] == "locked", 60))
        shown = page.js(LOCKED_JS)
        self.assertEqual(shown["background"], "rgb(0, 0, 0)")
        self.assertIn("Unlock", shown["buttons"])
        self.assertTrue(shown["time"].startswith("Unlocks by itself in "), shown["time"])
        page.click(".container > .cta-button")
        self.assertTrue(wait_until(lambda: page.snapshot()["screen"] == "idle", 60))


# The new texts in French, whose plural rule is not English's: 0 takes the singular,
# as 1 does; 201 lies past the catalogue's table of numbers. (German follows the
# English rule; the catalogue tests check that each language translates every text.)
TRANSLATED = {
    "fr": {"time": "Se déverrouille tout seul dans 1:30.", "unlock": "Déverrouiller", "options": "Options",
           "keys": {0: "0 touche retenue", 1: "1 touche retenue", 2: "2 touches retenues",
                    201: "201 touches retenues"},
           "checked": ["Jamais", "Clavier et souris", "Cette page"]},
}


class TranslatedLockModesTest(unittest.TestCase):
    def test_french(self):
        locales = Locales("fr_FR.UTF-8")
        self.addCleanup(locales.close)
        for lang, expected in TRANSLATED.items():
            with self.subTest(lang=lang):
                x, home = desktop(self)
                page = Page(x, home, **locales.env(f"{lang}_{lang.upper()}.UTF-8"))
                self.addCleanup(page.close)
                page.reload({"lock_info": info(unlock_after=90, lock_pointer=False)}, forward=[])
                page.js("document.querySelector('.container > .cta-button').click();")
                self.assertTrue(wait_until(lambda: page.snapshot()["screen"] == "locked"))
                shown = page.js(LOCKED_JS)
                self.assertEqual([shown["time"], shown["buttons"]], [expected["time"], [expected["unlock"]]])
                for keys, text in expected["keys"].items():
                    page.fire("held-back", {"keys": keys, "clicks": 1})
                    self.assertEqual(page.js(LOCKED_JS)["keys"], text, keys)
                page.fire("auto-unlock")
                self.assertTrue(wait_until(lambda: page.snapshot()["screen"] == "none"))  # idle, in English only
                page.fire("show-options")
                self.assertTrue(wait_until(lambda: page.js(OPTIONS_JS)["dialog"] is not None))
                self.assertEqual(page.js(OPTIONS_JS)["dialog"][2], expected["options"])
                self.assertEqual(page.js("""return [...document.querySelectorAll('.options-dialog input:checked')]
                                              .map((e) => e.nextElementSibling.textContent);"""), expected["checked"])


if __name__ == "__main__":
    unittest.main()
