"""The real program while a settings call hangs: the window goes on answering (the
page's bridge and the window itself are served by the main thread, which never waits
on a settings child), a lock answers once its hung read is killed at its deadline,
an unlock returns at once while its restore runs on, a lock asked meanwhile waits
for that restore (or, past its patience, is refused saying so), quitting waits for
the restore, and the heal at start-up runs beside the window. A recovery file that
cannot be read is named on the page where it really is."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import settings_support as s
from harness import BUILD_DIR, TestHost, desktop, wait_until

# A settings tool that hangs where told, else the real one: a read of $HANG_GET, a
# write back of $HANG_SET (not the lock's own "[]"), for $HANG_FOR seconds (long:
# only the deadline ends it), and only once when $HANG_ONCE names a file to mark it.
HANGING_GSETTINGS = f"""#!/bin/sh
hang() {{
  if [ -n "${{HANG_ONCE:-}}" ]; then
    [ -e "$HANG_ONCE" ] && return 0
    : > "$HANG_ONCE"
  fi
  sleep "${{HANG_FOR:-600}}"
}}
[ "$1" = get ] && [ "$2 $3" = "${{HANG_GET:-}}" ] && hang
[ "$1" = set ] && [ "$2 $3" = "${{HANG_SET:-}}" ] && [ "$4" != "[]" ] && hang
[ "$1" = set ] && [ "$2 $3" = "${{HANG_SET_TOO:-}}" ] && [ "$4" != "[]" ] && hang
exec {s.REAL_GSETTINGS} "$@"
"""

DEADLINE = 8  # process::kSettingsDeadline, in seconds
PATIENCE = 10  # lock::kReturningPatience

# Starts a lock without waiting for it; its answer lands in window.__answer.
START_LOCK = """window.__answer = null;
  window.brixel.invoke('lock').then((a) => { window.__answer = a; }, (e) => { window.__answer = 'error ' + e; });
  return null;"""
# One bridge call, and whether the lock had answered when it came back.
PROBE = """const info = await window.brixel.invoke('lock_info');
  return [typeof info === 'object', window.__answer];"""


class HungStoreTest(unittest.TestCase):
    def setUp(self):
        self.x, self.home = desktop(self)
        self.addCleanup(s.end_processes_mentioning, self.home.root)
        self.home.live_inhibitor()
        self.home.stand_in("gsettings", HANGING_GSETTINGS)
        self.env = self.home.env(self.x.display)
        s.seed_user_values(self.env)
        self.before = s.get_all(self.env)

    def start(self, **hang):
        host = TestHost(dict(self.env, **hang))
        self.addCleanup(host.stop)
        return host

    def answered_while_pending(self, host):
        """Bridge calls and window looks made until the lock has answered; how many
        of them came back while it still had not."""
        served = 0
        while True:
            ok, answer = host.js(PROBE, timeout=30)
            self.assertTrue(ok)
            self.assertIn("width", host.window())  # the window itself, on the main thread
            if answer is not None:
                return served, answer
            served += 1
            time.sleep(0.2)

    def lines(self, host):
        return host.brixel_lines()

    def test_the_window_answers_while_a_read_hangs_at_the_lock(self):
        host = self.start(HANG_GET=f"{s.WM} switch-windows")
        asked = time.monotonic()
        host.js(START_LOCK)
        served, answer = self.answered_while_pending(host)
        waited = time.monotonic() - asked
        self.assertEqual(answer, "ok")
        # The whole deadline of the hung read passed with the window answering.
        self.assertGreaterEqual(waited, DEADLINE)
        self.assertGreaterEqual(served, 5)
        self.assertIn("[Brixel] left on 1 settings whose read failed "
                      "(org.gnome.desktop.wm.keybindings switch-windows)", self.lines(host))
        host.js("await window.brixel.invoke('unlock');")
        quit(host)
        self.assertEqual(s.get_all(self.env), self.before)
        self.assertFalse(os.path.exists(self.home.state_file))

    def test_the_unlock_returns_while_a_write_hangs_and_quitting_waits_for_it(self):
        host = self.start(HANG_SET=f"{s.WM} close")
        self.assertEqual(host.js("return await window.brixel.invoke('lock');", timeout=60), "ok")
        asked = time.monotonic()
        host.js("await window.brixel.invoke('unlock');")
        # Answered while the write back hangs: its restore has not told what came back.
        self.assertFalse(any("gnome shortcuts" in l and "restored" in l for l in self.lines(host)))
        # The window answers while the restore runs on.
        for _ in range(5):
            ok, _ = host.js(PROBE)
            self.assertTrue(ok)
            self.assertIn("width", host.window())
        self.assertFalse(any(l.startswith("[Brixel] restored ") and "shortcuts" in l for l in self.lines(host)))
        # Quitting now waits for the restore to end (the hung write killed at its
        # deadline), and the record keeps what did not come back.
        quit(host)
        self.assertGreaterEqual(time.monotonic() - asked, DEADLINE)
        lines = self.lines(host)
        self.assertTrue(any(l.startswith("[Brixel] restored ") and l.endswith(" gnome shortcuts") for l in lines))
        failed = [l for l in lines if l.startswith("[Brixel] could not give back ")]
        self.assertEqual(len(failed), 1, lines)
        self.assertIn("org.gnome.desktop.wm.keybindings close", failed[0])
        self.assertFalse(any(l.startswith("[Brixel] ending before the settings work") for l in lines))
        with open(self.home.state_file, encoding="utf-8") as f:
            owed = {(e["schema"], e["key"]): e["value"] for e in json.load(f)["shortcuts"]}
        self.assertEqual(owed[(s.WM, "close")], self.before[(s.WM, "close")])
        healed = subprocess.run([os.path.join(BUILD_DIR, "brixel"), "--restore"], env=self.env,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(healed.returncode, 0, healed.stderr)
        self.assertEqual(s.get_all(self.env), self.before)
        self.assertFalse(os.path.exists(self.home.state_file))


    def assert_saved_own_values_then_all_back(self, host):
        """The record holds the user's own values, and the unlock gives them all back."""
        with open(self.home.state_file, encoding="utf-8") as f:
            state = json.load(f)
        saved = {(e["schema"], e["key"]): e["value"] for e in state["shortcuts"]}
        self.assertEqual(saved[(s.WM, "close")], self.before[(s.WM, "close")])
        self.assertEqual(state["overlay_key"], self.before[s.OVERLAY])
        host.js("await window.brixel.invoke('unlock');")
        quit(host)
        self.assertEqual(s.get_all(self.env), self.before)
        self.assertFalse(os.path.exists(self.home.state_file))

    def restore_under_way(self):
        """A program whose unlock has answered while its restore hangs, once, for 3 s
        on a write back."""
        once = os.path.join(self.home.root, "hung-once")
        host = self.start(HANG_SET=f"{s.WM} close", HANG_ONCE=once, HANG_FOR="3")
        self.assertEqual(host.js("return await window.brixel.invoke('lock');", timeout=60), "ok")
        host.js("await window.brixel.invoke('unlock');")
        self.assertTrue(wait_until(lambda: os.path.exists(once), 10))
        return host

    def test_a_lock_asked_while_the_restore_runs_waits_for_it(self):
        host = self.restore_under_way()
        asked = time.monotonic()
        host.js(START_LOCK)
        served, answer = self.answered_while_pending(host)
        self.assertGreaterEqual(served, 3)
        lines = self.lines(host)
        if answer == "no_permission":
            # A machine so busy that the rest of the restore outlasted the patience:
            # refused saying so, and only after it.
            self.assertGreaterEqual(time.monotonic() - asked, PATIENCE)
            self.assertIn("[Brixel] lock refused: the settings of an earlier lock are still being "
                          "given back", lines)
            self.skipTest("the restore outlasted the lock's patience on this busy machine")
        self.assertEqual(answer, "ok")
        # After the whole restore: its last line comes before the second lock's first.
        restored = max(i for i, l in enumerate(lines) if l.startswith("[Brixel] restored ") and "a11y" in l)
        suspended = max(i for i, l in enumerate(lines) if l.startswith("[Brixel] disabled ") and "shortcuts" in l)
        self.assertLess(restored, suspended, lines)
        # So the second lock saved the user's own values, not the switched-off ones.
        self.assert_saved_own_values_then_all_back(host)

    def test_a_write_the_page_asks_for_while_the_restore_runs_lands_after_it(self):
        # Two writers of one keyfile each rewrite it whole: a write in the middle of
        # the restore would undo a value it gives back, or be undone by it.
        host = self.restore_under_way()
        answer = host.js("return await window.brixel.invoke('set_shortcut', "
                         "{binding: '<Super>F12'});", timeout=60)
        self.assertEqual(answer, {"ok": True})
        # Answered once the whole restore had told what came back.
        self.assertTrue(any(l.startswith("[Brixel] restored ") and "a11y" in l
                            for l in self.lines(host)), self.lines(host))
        quit(host)
        self.assertEqual(s.get_all(self.env), self.before)
        media = "org.gnome.settings-daemon.plugins.media-keys"
        listed = subprocess.run([s.REAL_GSETTINGS, "get", media, "custom-keybindings"],
                                env=self.env, capture_output=True, text=True).stdout
        self.assertIn("brixel-lock", listed)

    def test_a_lock_behind_a_restore_longer_than_its_patience_is_refused_saying_so(self):
        # Two write backs hung to their deadline: the restore outlasts the patience.
        host = self.start(HANG_SET=f"{s.WM} close", HANG_SET_TOO=f"{s.WM} switch-windows")
        self.assertEqual(host.js("return await window.brixel.invoke('lock');", timeout=60), "ok")
        host.js("await window.brixel.invoke('unlock');")
        asked = time.monotonic()
        host.js(START_LOCK)
        served, answer = self.answered_while_pending(host)
        self.assertEqual(answer, "no_permission")
        self.assertGreaterEqual(time.monotonic() - asked, PATIENCE)
        self.assertGreaterEqual(served, 5)
        self.assertEqual(host.js("return (await window.brixel.invoke('lock_info')).refusal;"),
                         "settings_returning")
        lines = self.lines(host)
        self.assertIn("[Brixel] lock refused: the settings of an earlier lock are still being given back",
                      lines)
        # Nothing of the refused lock was claimed or suspended: one suspension only.
        self.assertEqual(sum(1 for l in lines if l.startswith("[Brixel] disabled ") and "shortcuts" in l), 1)
        quit(host)  # waits for the restore
        healed = subprocess.run([os.path.join(BUILD_DIR, "brixel"), "--restore"], env=self.env,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(healed.returncode, 0, healed.stderr)
        self.assertEqual(s.get_all(self.env), self.before)

    def test_the_heal_at_start_up_runs_beside_the_window_and_a_lock_waits_for_it(self):
        # What a lock that was killed while locked leaves (its crash watcher killed
        # too): a record of the user's values, and the store as the lock left it.
        record = {"pid": 999999, "xkb_options": self.before[s.XKB], "overlay_key": self.before[s.OVERLAY],
                  "power_button_action": self.before[s.POWER],
                  "shortcuts": [{"schema": s.WM, "key": "close", "value": self.before[(s.WM, "close")]}],
                  "inhibit_pid": None}
        os.makedirs(os.path.dirname(self.home.state_file), mode=0o700)
        with open(self.home.state_file, "w", encoding="utf-8") as f:
            json.dump(record, f)
        for key, value in ((s.OVERLAY, "''"), ((s.WM, "close"), "@as []")):
            subprocess.run([s.REAL_GSETTINGS, "set", *key, value], env=self.env, check=True)
        # The heal's write back of one key is slow: the window is up before it ends.
        host = self.start(HANG_SET=f"{s.WM} close", HANG_FOR="6")
        self.assertFalse(any("self-heal restored" in l for l in self.lines(host)))
        host.js(START_LOCK)
        served, answer = self.answered_while_pending(host)
        self.assertEqual(answer, "ok")
        self.assertGreaterEqual(served, 3)
        lines = self.lines(host)
        healed = next(i for i, l in enumerate(lines) if l.startswith("[Brixel] self-heal restored "))
        locked = next(i for i, l in enumerate(lines) if l.startswith("[Brixel] disabled ") and "shortcuts" in l)
        self.assertLess(healed, locked, lines)
        # The lock saved the user's own values, given back by the heal before it.
        self.assert_saved_own_values_then_all_back(host)


def quit(host, timeout=60):
    """Ends the program as the window's close would, waiting for it to finish."""
    host.proc.stdin.close()  # the test host quits its main loop on end of input
    host.proc.wait(timeout)
    host.stop()


# The page's refusal text for an unreadable record, from the real native side.
REFUSAL_JS = """const m = document.querySelector('.permission-msg');
  return m && [m.dataset.refusal, m.textContent];"""


class UnreadableRecordRemedyTest(unittest.TestCase):
    """The remedy on the page names the folder the program really uses."""

    def refused_text(self, state_home):
        x, home = desktop(self)
        home.live_inhibitor()
        extra = {"XDG_STATE_HOME": state_home} if state_home else {}
        base = state_home or os.path.join(home.root, ".local", "state")
        os.makedirs(os.path.join(base, "brixel"), mode=0o700)
        with open(os.path.join(base, "brixel", "dirty.json"), "w") as f:
            f.write('{"pid": 12, "xkb_opt')  # cut short
        host = TestHost(home.env(x.display, **extra))
        self.addCleanup(host.stop)
        aside = os.path.join(base, "brixel", "dirty.json.unreadable")
        self.assertTrue(wait_until(lambda: os.path.exists(aside), 30))  # the heal at start-up
        host.js("localStorage.setItem('help-seen', '1'); setTimeout(() => location.reload(), 0);")
        time.sleep(0.3)
        host.wait_loaded()
        host.js("document.querySelector('.container > .cta-button').click();")
        self.assertTrue(wait_until(lambda: host.js(REFUSAL_JS), 30))
        return host.js(REFUSAL_JS), home

    def test_under_the_home_folder(self):
        (reason, text), _ = self.refused_text(None)
        self.assertEqual(reason, "record_unreadable")
        self.assertIn(" It is kept as ~/.local/state/brixel/dirty.json.unreadable. ", text)

    def test_under_a_state_home_of_its_own(self):
        outside = tempfile.mkdtemp(prefix="brixel-state-")  # not under HOME
        self.addCleanup(shutil.rmtree, outside, ignore_errors=True)
        state_home = os.path.join(outside, "state")
        (reason, text), _ = self.refused_text(state_home)
        self.assertEqual(reason, "record_unreadable")
        self.assertIn(f" It is kept as {state_home}/brixel/dirty.json.unreadable. ", text)


if __name__ == "__main__":
    unittest.main()
