"""The page's lock flow in the real program: states, transitions, each refusal with
its own text and remedy, the exit code, the long press inside the page, auto-unlock
and the context menu, driven with real X input
over a scriptable bridge (page_stub.js) that records every request in order."""

import os
import time
import unittest

from harness import BUILD_DIR, wait_until
from page_driver import PageFixture

ENTER = ".container > .cta-button"
LEAVE = ["fullscreen(false)", "set_menu_visible(true)"]
ENTER_FULL = ["fullscreen(true)", "set_menu_visible(false)"]
AUTO_UNLOCK = LEAVE + ["center", "unlock"]
CHECKLIST = ["Keyboard disabled", "Cursor hidden", "Clicking disabled", "Long-press power button still works"]

# Each refusal's own text, by the reason lock_info gives (None: no reason known).
REFUSED = {
    "devices_held": "Another program is holding the keyboard or the pointer, so Brixel cannot lock them. "
                    "Close that program and try again.",
    "other_instance": "Another Brixel of yours is already locking, on this desktop or another display. End that "
                      "lock first, then try again.",
    "record_unwritable": "Brixel cannot write the file it needs to give your settings back after a crash, so it "
                         "changed nothing. Make room on the disk or check your home folder's permissions.",
    "compositor_refused": "Your desktop did not allow Brixel to block its shortcuts. Allow it in Settings under "
                          "Apps, Brixel, then come back to this window.",
    "compositor_silent": "Your desktop did not answer when Brixel asked to block its shortcuts. Try again.",
    "settings_unreadable": "Brixel cannot read your desktop settings, so it changed nothing. Try again in a moment.",
    # Where the native side says the file is kept (lock_info's "record_aside").
    "record_unreadable": "Brixel found a recovery file it cannot read; it may hold settings still to give back. "
                         "It is kept as /srv/state/brixel/dirty.json.unreadable.2. Check your shortcuts and "
                         "keyboard settings, delete that file, then try again.",
    "thread_unavailable": "Brixel could not start a part of itself that it needs, so it changed nothing. Your "
                          "system may have reached its limit of running programs: close some, then try again.",
    "settings_returning": "Brixel is still giving back the settings of an earlier lock, so it has not locked "
                          "again yet. Try again in a moment.",
    None: "Brixel could not lock the keyboard and the pointer.",
}
REFUSAL_JS = """const m = document.querySelector('.permission-msg');
  return m && [m.dataset.refusal, m.textContent];"""
# The screen's button: its classes, its text, aria-busy.
BUTTON_JS = """const b = document.querySelector('.container > .cta-button');
  return b && [[...b.classList], b.textContent, b.getAttribute('aria-busy')];"""
BUSY = [["cta-button", "busy"], "Locking…", "true"]
# The exit code's sentence and its letters marked as typed.
EXIT_CODE_JS = """const p = document.querySelector('.exit-code');
  return p && [p.textContent, [...p.querySelectorAll('.letter.typed')].map((l) => l.textContent)];"""
WAYS = "Hold down any mouse button for two seconds, or type kapsetum."
# What the status line under the code shows (and a screen reader announces), and how
# the code is named to a screen reader.
STATUS_JS = """const s = document.querySelector('.exit-status');
  return s && [s.getAttribute('role'), s.classList.contains('wrong'), s.textContent,
               document.querySelector('.exit-code .code').getAttribute('aria-label')];"""
# Every size the window takes from here on, and whether it went full screen.
WATCH_FULLSCREEN = """window.__sizes = [];
  window.addEventListener('resize', () => window.__sizes.push([innerWidth, innerHeight]));"""

# The page's fill width as it changes, and when the pointer went down; __drawn
# holds [page time, fill %] of each change, __grab [page time, event, payload] of
# each long-press and auto-unlock event as the page's own listeners get it.
WATCH_PRESS = """
  window.__fills = [];
  window.__drawn = [];
  window.__grab = [];
  window.__downAt = null;
  window.addEventListener('pointerdown', () => { window.__downAt = performance.now(); }, true);
  new MutationObserver(() => {
    const fill = document.querySelector('.exit-hint .fill');
    if (!fill) return;
    window.__fills.push(parseFloat(fill.style.width));
    window.__drawn.push([performance.now(), parseFloat(fill.style.width)]);
  }).observe(document.getElementById('root'), {subtree: true, attributes: true, childList: true});
  for (const name of ['long-press', 'auto-unlock']) {
    await window.brixel.listen(name, (e) => window.__grab.push([performance.now(), e.event, e.payload]));
  }
"""

# The grab's press: nothing for 250 ms, then a linear fill that is full 2,000 ms
# after the press, when the grab ends the lock.
GRAB_DELAY_MS, GRAB_FULL_MS = 250, 2000


def grab_fill(ms_after_press):
    """The fill in % the page should draw that long after the grab's press."""
    if ms_after_press < GRAB_DELAY_MS:
        return 0.0
    return min(100.0, 100.0 * (ms_after_press - GRAB_DELAY_MS) / (GRAB_FULL_MS - GRAB_DELAY_MS))


def support_url():
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("BRIXEL_SUPPORT_URL:"):
                return line.split("=", 1)[1].strip()
    raise RuntimeError("BRIXEL_SUPPORT_URL is not in the build's cache")


class PageFlowTest(PageFixture):
    def setUp(self):
        self.page.activate()
        # Whatever the test before left: out of full screen, menu bar shown.
        self.assertTrue(self.page.restore_window())

    def fresh(self, answers=None, **kw):
        self.page.reload(answers, **kw)
        self.page.activate()
        return self.page.call_count()

    def enter(self):
        self.page.click(ENTER)

    def lock(self, answers=None, **kw):
        """A fresh page brought to the locked screen; returns the call count after it."""
        self.fresh(answers, **kw)
        self.enter()
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "locked"))
        if "fullscreen" in kw.get("forward", ["fullscreen"]):
            self.page.wait_fullscreen(True)
        time.sleep(0.2)
        return self.page.call_count()

    def refocus(self):
        self.other.activate()
        time.sleep(0.3)
        self.page.activate()

    # -- the lock request ---------------------------------------------------

    def test_granted_lock_takes_the_screen_only_after_the_answer(self):
        start = self.fresh({"lock": {"hold": True}})
        self.enter()
        self.assertEqual(self.page.wait_calls(["lock"], start), ["lock"])
        # The lock is pending: the window stays as it is, and its button says so.
        window = self.page.window()
        self.assertFalse(window["fullscreen"])
        self.assertTrue(window["menu_visible"])
        self.assertEqual(self.page.snapshot()["screen"], "none")
        self.assertEqual(self.page.js(BUTTON_JS), BUSY)
        self.enter()  # a second press while it is pending asks nothing more
        time.sleep(0.3)
        self.assertEqual(self.page.calls(start), ["lock"])

        self.page.js("window.__stub.release('lock', {value: 'ok'});")
        expected = ["lock", "lock_info"] + ENTER_FULL
        self.assertEqual(self.page.wait_calls(expected, start), expected)
        self.assertTrue(self.page.wait_fullscreen(True))
        self.assertFalse(self.page.window()["menu_visible"])
        shown = self.page.snapshot()
        self.assertEqual(shown["screen"], "locked")
        self.assertEqual(shown["container"], "container locked")
        self.assertEqual(shown["title"], ["Brixel"])
        self.assertEqual(shown["checklist"], CHECKLIST)
        self.assertEqual(shown["fill"], "0%")
        self.assertEqual(self.page.js("return document.querySelector('.exit-hint .label').textContent;"),
                         "Long Press To Exit")
        self.assertEqual(self.page.js(EXIT_CODE_JS), [WAYS, []])

    def test_each_refusal_tells_its_own_reason_and_offers_only_its_remedy(self):
        cases = [
            # reason, Settings can be opened, the button shown, retried on focus
            ("devices_held", False, "Try Again", False),
            ("devices_held", True, "Try Again", False),
            ("other_instance", False, "Try Again", False),
            ("record_unwritable", True, "Try Again", False),
            ("compositor_refused", True, "Open Settings", True),
            ("compositor_refused", False, "Try Again", True),
            ("compositor_silent", False, "Try Again", False),
            ("settings_unreadable", False, "Try Again", False),
            ("record_unreadable", False, "Try Again", False),
            ("thread_unavailable", False, "Try Again", False),
            ("settings_returning", False, "Try Again", False),
            (None, False, "Try Again", False),  # the native side could not say why
        ]
        for reason, settings, remedy, retries in cases:
            with self.subTest(reason=reason, settings=settings):
                info = {"refusal": reason, "settings": settings, "exit_code": None}
                if reason == "record_unreadable":
                    info["record_aside"] = "/srv/state/brixel/dirty.json.unreadable.2"
                start = self.fresh({"lock": {"value": "no_permission"}, "lock_info": {"value": info}})
                self.page.js(WATCH_FULLSCREEN)
                self.enter()
                self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "needs-permission"))
                self.assertEqual(self.page.wait_calls(["lock", "lock_info"], start), ["lock", "lock_info"])
                # The screen was never taken, and the window never left its size.
                self.assertEqual(self.page.js("return window.__sizes;"), [])
                window = self.page.window()
                self.assertEqual((window["width"], window["height"], window["fullscreen"]), (400, 460, False))
                self.assertTrue(window["menu_visible"])
                self.assertEqual(self.page.js(REFUSAL_JS), [reason or "unknown", REFUSED[reason]])
                self.assertNotIn("Accessibility", REFUSED[reason])
                self.assertEqual(self.page.snapshot()["buttons"], [remedy] if remedy else [])
                # The focus is on the remedy, and Tab never takes it off the page.
                for _ in range(2):
                    self.assertEqual(self.page.js("return [document.hasFocus(), document.activeElement.textContent];"),
                                     [True, remedy or self.page.js("return document.body.textContent;")])
                    self.page.key("Tab")

                mark = self.page.call_count()
                self.refocus()
                time.sleep(0.4)
                self.assertEqual(self.page.calls(mark), ["lock", "lock_info"] if retries else [])
                # Escape leaves the refusal for the idle screen, its button focused.
                self.page.key("Escape")
                self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "idle"))
                self.assertEqual(self.page.js("return document.activeElement.textContent;"),
                                 "Lock Keyboard and Mouse")

    def test_remedies_act(self):
        # Try Again asks again; while it is pending its button is busy.
        held = {"refusal": "devices_held", "settings": False, "exit_code": None}
        start = self.fresh({"lock": [{"value": "no_permission"}, {"hold": True}], "lock_info": {"value": held}})
        self.enter()
        self.assertTrue(wait_until(lambda: self.page.snapshot()["buttons"] == ["Try Again"]))
        self.page.click(ENTER)
        self.assertEqual(self.page.wait_calls(["lock", "lock_info", "lock"], start), ["lock", "lock_info", "lock"])
        self.assertEqual(self.page.js(BUTTON_JS), BUSY)
        self.page.answer(lock_info={"value": {"refusal": None, "settings": False, "exit_code": "kapsetum"}})
        self.page.js("window.__stub.release('lock', {value: 'ok'});")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "locked"))
        self.assertTrue(self.page.wait_fullscreen(True))
        self.page.fire("auto-unlock")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "idle"))

        # Open Settings asks the native side and changes nothing here; coming back to
        # the window retries, and a grant on return takes the screen after the lock.
        refused = {"refusal": "compositor_refused", "settings": True, "exit_code": None}
        start = self.fresh({"lock": {"value": "no_permission"}, "lock_info": {"value": refused}})
        self.enter()
        self.assertTrue(wait_until(lambda: self.page.snapshot()["buttons"] == ["Open Settings"]))
        mark = self.page.call_count()
        self.page.click(ENTER)
        self.assertEqual(self.page.wait_calls(["open_accessibility_settings"], mark), ["open_accessibility_settings"])
        self.assertEqual(self.page.snapshot()["screen"], "needs-permission")
        mark = self.page.call_count()
        self.refocus()
        self.assertEqual(self.page.wait_calls(["lock", "lock_info"], mark), ["lock", "lock_info"])
        self.assertEqual(self.page.snapshot()["screen"], "needs-permission")
        self.page.answer(lock={"value": "ok"},
                         lock_info={"value": {"refusal": None, "settings": True, "exit_code": "kapsetum"}})
        mark = self.page.call_count()
        self.refocus()
        expected = ["lock", "lock_info"] + ENTER_FULL
        self.assertEqual(self.page.wait_calls(expected, mark), expected)
        self.assertEqual(self.page.snapshot()["screen"], "locked")
        self.assertTrue(self.page.wait_fullscreen(True))
        self.assertFalse(self.page.window()["menu_visible"])
        # Locked now: focus changes no longer retry.
        mark = self.page.call_count()
        self.refocus()
        time.sleep(0.5)
        self.assertEqual(self.page.calls(mark), [])

    def test_a_rejected_step_stops_the_sequence(self):
        cases = [
            ("lock rejected", {"lock": {"reject": "no"}}, ["lock"], "idle"),
            # The lock holds whatever the window does: the locked screen in the window.
            ("full screen refused", {"fullscreen(true)": {"reject": "no"}}, ["lock", "lock_info", "fullscreen(true)"],
             "locked"),
            ("menu bar refused", {"set_menu_visible(false)": {"reject": "no"}}, ["lock", "lock_info"] + ENTER_FULL,
             "locked"),
            ("no lock_info after a grant", {"lock_info": {"reject": "no"}}, ["lock", "lock_info"] + ENTER_FULL,
             "locked"),
            ("no lock_info after a refusal", {"lock": {"value": "no_permission"}, "lock_info": {"reject": "no"}},
             ["lock", "lock_info"], "needs-permission"),
        ]
        for name, answers, expected, screen in cases:
            with self.subTest(name):
                start = self.fresh(answers, forward=[])
                self.enter()
                self.assertEqual(self.page.wait_calls(expected, start), expected)
                time.sleep(0.3)
                self.assertEqual(self.page.calls(start), expected)
                self.assertEqual(self.page.snapshot()["screen"], screen)
                if screen == "idle":  # ready for another press
                    self.assertEqual(self.page.js(BUTTON_JS), [["cta-button"], "Lock Keyboard and Mouse", None])
                if name == "no lock_info after a grant":  # no code to show: the hold alone
                    self.assertEqual(self.page.js(EXIT_CODE_JS), ["Hold down any mouse button for two seconds.", []])
                if name == "no lock_info after a refusal":
                    self.assertEqual(self.page.js(REFUSAL_JS), ["unknown", REFUSED[None]])
                self.page.fire("auto-unlock")
                time.sleep(0.2)

    def test_typed_exit_code_letters_are_marked(self):
        start = self.lock(forward=[])
        for typed, marked in [(3, "kap"), (0, ""), (1, "k"), (8, "kapsetum"), (99, "kapsetum"), (-1, "kapsetum"),
                              ("2", "kapsetum"), (2, "ka")]:
            self.page.fire("exit-code", {"typed": typed})
            self.assertTrue(wait_until(lambda: self.page.js(EXIT_CODE_JS)[1] == list(marked)), (typed, marked))
        # Each count is shown and announced; one that is not the next starts again, as
        # after a wrong letter (which may itself be the code's first).
        self.page.fire("exit-code", {"typed": 0})
        spelled = "k a p s e t u m"
        for typed, wrong in [(1, False), (2, False), (1, True), (2, False), (0, True), (0, True), (1, False)]:
            self.page.fire("exit-code", {"typed": typed})
            text = (f"Wrong letter, so the count began again: {typed} of 8 letters typed." if wrong
                    else f"{typed} of 8 letters typed.")
            self.assertTrue(wait_until(lambda: self.page.js(STATUS_JS) == ["status", wrong, text, spelled]),
                            (typed, wrong, self.page.js(STATUS_JS)))
        self.assertEqual(self.page.calls(start), [])
        # The next lock starts with nothing typed; while idle the event changes nothing.
        self.page.fire("auto-unlock")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "idle"))
        self.page.fire("exit-code", {"typed": 4})
        self.enter()
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "locked"))
        self.assertEqual(self.page.js(EXIT_CODE_JS), [WAYS, []])

    # -- the long press inside the page ---------------------------------------

    def test_short_and_released_presses_do_nothing(self):
        # Well clear of the 250 ms start delay and of its end at 2.25 s, as a busy machine
        # stretches a press.
        cases = [("released within the start delay", 0.05, False), ("released at 1.2 s", 1.2, True)]
        for name, seconds, drawn in cases:
            with self.subTest(name):
                start = self.lock()
                self.page.js(WATCH_PRESS)
                self.page.hold(".exit-hint", seconds)
                time.sleep(0.4)
                fills = self.page.js("return window.__fills;")
                if drawn:
                    self.assertGreater(max(fills), 25)
                    self.assertLess(max(fills), 100)
                else:
                    self.assertEqual([f for f in fills if f > 0], [])
                shown = self.page.snapshot()
                self.assertEqual((shown["screen"], shown["fill"]), ("locked", "0%"))
                self.assertEqual(self.page.calls(start), [])

    def test_completed_long_press_leaves_full_screen_then_unlocks(self):
        start = self.lock({"unlock": {"hold": True}}, forward=["fullscreen", "set_menu_visible"])
        self.page.js(WATCH_PRESS)
        self.page.move_to(".checklist")  # anywhere on the screen
        self.page.xdo("mousedown", "1")
        expected = LEAVE + ["unlock"]
        self.assertEqual(self.page.wait_calls(expected, start), expected)
        self.page.xdo("mouseup", "1")
        # The unlock is pending: still locked, but the window is back with its menu bar.
        self.assertEqual(self.page.snapshot()["screen"], "locked")
        self.assertTrue(self.page.wait_fullscreen(False))
        self.assertTrue(self.page.window()["menu_visible"])
        began = self.page.js("""
          const c = window.__calls.find((c, i) => i >= %d && c.label === 'fullscreen(false)');
          return c.at - window.__downAt;""" % start)
        # Judged on the page's own clock: never before 250 ms + 2,000 ms.
        self.assertGreaterEqual(began, 2250 - 20, "the press ended before 250 ms + 2,000 ms")
        self.assertEqual(max(self.page.js("return window.__fills;")), 100)

        self.page.js("window.__stub.release('unlock');")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "idle"))
        self.assertEqual(self.page.calls(start), expected)  # never centred

    def test_long_press_stays_locked_when_full_screen_cannot_be_left(self):
        start = self.lock({"fullscreen(false)": {"reject": "no"}}, forward=["fullscreen"])
        self.page.hold(".exit-hint", 2.7)
        self.assertEqual(self.page.wait_calls(["fullscreen(false)"], start), ["fullscreen(false)"])
        self.assertEqual(self.page.snapshot()["screen"], "locked")

    def test_pointer_leaving_cancels_the_press(self):
        start = self.lock(forward=[])  # a small window, so the pointer can leave it
        self.page.js(WATCH_PRESS)
        self.page.move_to(".exit-hint")
        self.page.xdo("mousedown", "1")
        self.assertTrue(wait_until(lambda: (self.page.snapshot()["fill"] or "0%") != "0%"))
        self.page.xdo("mousemove", "2", "2")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["fill"] == "0%"))
        time.sleep(2.5)
        self.page.xdo("mouseup", "1")
        self.assertEqual(self.page.snapshot()["screen"], "locked")
        self.assertEqual(self.page.calls(start), [])

    # -- the grab's long press, which the page sees only as events ---------------

    def grab_press(self, down):
        self.page.host.emit_from_thread("long-press", {"down": down})

    def assert_drawn_as_grab_press(self, pressed_at, drawn):
        """No fill drawn runs ahead of the grab's timing, and the fill only grows. (How
        far a frame lags behind on a busy machine is the benchmarks' concern.)"""
        for at, fill in drawn:
            self.assertLessEqual(fill, grab_fill(at - pressed_at) + 1, f"{fill}% drawn {at - pressed_at:.0f} ms after the press")
        fills = [fill for _, fill in drawn]
        self.assertEqual(fills, sorted(fills), "the fill shrank while the press was held")

    def test_grab_press_fills_until_the_grab_ends_the_lock(self):
        start = self.lock({"unlock": {"hold": True}}, forward=["fullscreen", "set_menu_visible"])
        self.page.js(WATCH_PRESS)
        self.grab_press(True)
        self.assertTrue(wait_until(lambda: self.page.snapshot()["fill"] == "100%", 5, 0.02))
        time.sleep(0.4)
        pressed_at = self.page.js("return window.__grab[0][0];")
        drawn = self.page.js("return window.__drawn;")
        self.assert_drawn_as_grab_press(pressed_at, drawn)
        self.assertGreater(len([f for _, f in drawn if 0 < f < 100]), 5, "the fill jumped instead of growing")
        full_at = next(at for at, fill in drawn if fill == 100) - pressed_at
        self.assertGreaterEqual(full_at, GRAB_FULL_MS - 5)
        # Full, it waits for the grab: the page itself neither leaves nor unlocks.
        self.assertEqual(self.page.snapshot()["fill"], "100%")
        self.assertEqual(self.page.calls(start), [])

        self.page.host.emit_from_thread("auto-unlock")
        self.assertEqual(self.page.wait_calls(AUTO_UNLOCK, start), AUTO_UNLOCK)
        self.assertEqual(self.page.snapshot()["fill"], "0%")
        self.page.js("window.__stub.release('unlock');")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "idle"))

    def test_grab_press_cancelled_by_a_release_or_a_wheel_step(self):
        # A wheel step reaches the grab as a press and its release at once.
        cases = [("release", [True, False]), ("wheel step", [True, True, False])]
        for name, steps in cases:
            with self.subTest(name):
                start = self.lock(forward=[])
                self.page.js(WATCH_PRESS)
                self.grab_press(True)
                self.assertTrue(wait_until(lambda: float(self.page.snapshot()["fill"].rstrip("%")) > 20, 5, 0.02))
                for down in steps[1:]:
                    self.grab_press(down)
                self.assertTrue(wait_until(lambda: self.page.snapshot()["fill"] == "0%", 10, 0.02))
                time.sleep(2.2)  # long past the moment the press would have been full
                self.assertEqual(self.page.snapshot()["fill"], "0%")
                released_at = self.page.js("return window.__grab.at(-1)[0];")
                self.assertEqual([f for at, f in self.page.js("return window.__drawn;") if at > released_at + 20 and f],
                                 [])
                self.assertEqual(self.page.snapshot()["screen"], "locked")
                self.assertEqual(self.page.calls(start), [])

    def test_auto_unlock_during_the_start_delay_leaves_no_press_behind(self):
        # "auto-unlock" comes 50 ms after the press reaches the page. That timer is set
        # after the page's own 250 ms start delay, in the same task, so it fires
        # first however slow the machine is.
        fire_in_delay = """
          const fire = () => setTimeout(() => window.__stub.fire('auto-unlock'), 50);
          window.addEventListener('pointerdown', fire);  // bubbles here after the screen's handler
          await window.brixel.listen('long-press', fire);  // after the page's own listener
        """
        for kind in ["the page's own press", "the grab's press"]:
            with self.subTest(kind):
                start = self.lock(forward=[])
                self.page.js(WATCH_PRESS)
                self.page.js(fire_in_delay)
                try:
                    if kind == "the grab's press":
                        self.grab_press(True)
                    else:
                        self.page.move_to(".exit-hint")
                        self.page.xdo("mousedown", "1")
                    self.assertEqual(self.page.wait_calls(AUTO_UNLOCK, start), AUTO_UNLOCK)
                    self.assertEqual([g[1] for g in self.page.js("return window.__grab;")][-1:], ["auto-unlock"])
                    time.sleep(2.6)  # past the delay and a whole press
                finally:
                    if kind == "the page's own press":
                        self.page.xdo("mouseup", "1")
                self.assertEqual([f for _, f in self.page.js("return window.__drawn;") if f], [])
                self.assertEqual(self.page.calls(start), AUTO_UNLOCK)  # no second unlock
                self.assertEqual(self.page.snapshot()["screen"], "idle")

    # -- auto-unlock ------------------------------------------------------------

    def test_auto_unlock_in_every_state(self):
        for state, final in [("idle", "idle"), ("locked", "idle"), ("needs-permission", "needs-permission")]:
            with self.subTest(state):
                if state == "locked":
                    start = self.lock({"unlock": {"hold": True}})
                    self.page.js(WATCH_PRESS)
                    self.page.move_to(".exit-hint")
                    self.page.xdo("mousedown", "1")
                    self.assertTrue(wait_until(lambda: (self.page.snapshot()["fill"] or "0%") != "0%"))
                else:
                    answers = {"unlock": {"hold": True}}
                    if state == "needs-permission":
                        answers["lock"] = {"value": "no_permission"}
                    self.fresh(answers)
                    if state == "needs-permission":
                        self.enter()
                        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == state))
                    start = self.page.call_count()
                # The real event path: emitted on a native thread.
                self.page.host.emit_from_thread("auto-unlock")
                self.assertEqual(self.page.wait_calls(AUTO_UNLOCK, start), AUTO_UNLOCK)
                shown = self.page.snapshot()
                self.assertEqual(shown["screen"], state, "state changed before unlock finished")
                if state == "locked":
                    self.assertEqual(shown["fill"], "0%")
                self.page.js("window.__stub.release('unlock');")
                self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == final))
                if state == "locked":
                    self.page.xdo("mouseup", "1")
                    time.sleep(2.5)  # the cancelled press never comes back
                    self.assertEqual(self.page.calls(start), AUTO_UNLOCK)
                    window = self.page.window()
                    self.assertFalse(window["fullscreen"])
                    self.assertTrue(window["menu_visible"])

    def test_a_lock_that_ends_before_the_page_shows_it_leaves_the_start_screen(self):
        """A grab broken in its first moment: its auto-unlock comes before the page has
        the lock's answer, or before it has read the lock's details. The window never
        goes full screen, the start screen stays, and the session is asked to end."""
        for held, answer in [("lock", "{value: 'ok'}"), ("lock_info", "{value: {exit_code: 'acdefghj'}}")]:
            with self.subTest(held):
                start = self.fresh({held: {"hold": True}}, forward=["fullscreen", "set_menu_visible"])
                self.enter()
                self.assertTrue(wait_until(lambda: held in self.page.calls(start)))
                self.page.host.emit_from_thread("auto-unlock")
                self.assertTrue(wait_until(lambda: "unlock" in self.page.calls(start)))
                self.page.js(f"window.__stub.release('{held}', {answer});")
                self.assertTrue(wait_until(lambda: "lock_info" in self.page.calls(start)))
                time.sleep(0.5)  # frames enough for a late full screen to show
                self.assertNotIn("fullscreen(true)", self.page.calls(start))
                self.assertNotEqual(self.page.snapshot()["screen"], "locked")
                window = self.page.window()
                self.assertFalse(window["fullscreen"])
                self.assertTrue(window["menu_visible"])
                self.assertTrue(wait_until(lambda: self.page.calls(start).count("unlock") == 2))

    def test_auto_unlock_ends_the_lock_even_when_requests_fail(self):
        cases = [
            ("full screen cannot be left", {"fullscreen(false)": {"reject": "no"}}, ["fullscreen(false)", "center", "unlock"]),
            ("unlock fails", {"unlock": {"reject": "no"}}, AUTO_UNLOCK),
            ("centring is not waited for", {"center": {"hold": True}}, AUTO_UNLOCK),
        ]
        for name, answers, expected in cases:
            with self.subTest(name):
                start = self.lock(answers, forward=[])
                self.page.fire("auto-unlock")
                self.assertEqual(self.page.wait_calls(expected, start), expected)
                self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "idle"))

    # -- the rest of the screen -----------------------------------------------

    def test_context_menu_suppressed_only_while_locked(self):
        def menus():
            return self.x.run("xdotool", "search", "--onlyvisible", "--classname", "com.brixel.app").stdout.split()

        for state in ["idle", "needs-permission", "locked"]:
            with self.subTest(state):
                if state == "locked":
                    self.lock(forward=[])
                else:
                    self.fresh({"lock": {"value": "no_permission"}}, forward=[])
                    if state == "needs-permission":
                        self.enter()
                        wait_until(lambda: self.page.snapshot()["screen"] == state)
                self.page.js("""window.__menu = [];
                  window.addEventListener('contextmenu', (e) => window.__menu.push(e.defaultPrevented));""")
                before = len(menus())
                self.page.click(".title", button=3)
                time.sleep(0.8)
                self.assertEqual(self.page.js("return window.__menu;"), [state == "locked"])
                shown = len(menus()) > before
                self.assertEqual(shown, state != "locked")
                if shown:
                    self.page.xdo("key", "Escape")
                    wait_until(lambda: len(menus()) == before)

    def test_pointer_hidden_only_while_locked(self):
        cursor = "return [...document.querySelectorAll('%s')].map((e) => getComputedStyle(e).cursor);"
        self.fresh()
        self.assertEqual(self.page.js(cursor % ENTER), ["pointer"])
        self.lock(forward=[])
        cursors = self.page.js(cursor % ".container, .container *")
        self.assertGreater(len(cursors), 10)
        self.assertEqual(set(cursors), {"none"})

    def test_fn_lock_link_is_reached_and_opened_from_the_keyboard(self):
        start = self.fresh({"open_url": {"hold": True}}, forward=[])
        self.assertEqual(self.page.js("""const a = document.querySelector('.hint-link');
            return [a.getAttribute('role'), a.tabIndex];"""), ["link", 0])
        self.page.js("document.activeElement.blur();")
        focused = []
        for _ in range(2):
            self.page.key("Tab")
            focused.append(self.page.js("return document.activeElement.textContent;"))
        self.assertEqual(focused, ["Lock Keyboard and Mouse", "Fn Lock"])
        expected = [f"open_url({support_url()}#fn-lock-linux)"]
        self.page.key("Return")
        self.assertEqual(self.page.wait_calls(expected, start), expected)
        self.page.key("space")
        self.assertEqual(self.page.wait_calls(expected * 2, start), expected * 2)
        self.assertEqual(self.page.snapshot()["screen"], "idle")

    def test_fn_lock_link_opens_the_support_page_without_waiting(self):
        start = self.fresh({"open_url": {"hold": True}}, forward=[])
        self.assertEqual(self.page.js("""const p = document.querySelector('.fn-lock-hint');
            return [p.textContent, p.querySelector('a.hint-link').hasAttribute('href')];"""),
                         ["Tip: enable Fn Lock for full F-row blocking.", False])
        self.page.click(".hint-link")
        expected = [f"open_url({support_url()}#fn-lock-linux)"]
        self.assertEqual(self.page.wait_calls(expected, start), expected)
        self.page.click(".hint-link")  # nothing waits on the first one
        self.assertEqual(self.page.wait_calls(expected * 2, start), expected * 2)
        self.assertEqual(self.page.snapshot()["screen"], "idle")


if __name__ == "__main__":
    unittest.main()
