"""A lock and its unlock against the real gsettings (keyfile backend) and the real
GNOME schemas: what is written while locked, what comes back, and the lines."""

import json
import os
import shutil
import subprocess
import time
import unittest

import settings_support as s
from harness import BUILD_DIR, Home
import proc_reader


class SettingsRoundTripTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)
        self.addCleanup(s.end_processes_mentioning, self.home.root)
        self.env = self.home.env(DISPLAY=None)  # the keyboard's controls are other tests' concern
        self.assertNotIn("XDG_CONFIG_HOME", self.env)

    def user_set_keys(self):
        """The keys the store holds a value of the user's own for: the keyfile's."""
        return s.keyfile_keys(self.home.root)

    def lock_and_unlock(self):
        self.user_set_before = self.user_set_keys()
        before = s.get_all(self.env)
        self.a11y_before = s.list_schemas(self.env)[s.A11Y]
        proc = s.LOCKER.start_locked(self.env)
        self.locked_pid = proc.pid
        while_locked = s.get_all(self.env)
        self.a11y_locked = {line.split()[1]: line.split(" ", 2)[2]
                            for line in s.list_schemas(self.env)[s.A11Y].splitlines()}
        with open(self.home.state_file, encoding="utf-8") as f:
            state = json.load(f)
        self.inhibitor_command = None
        if state["inhibit_pid"] is not None:
            raw = proc_reader.read(state["inhibit_pid"], "cmdline")
            if raw is not None:  # else the real one has ended already
                self.inhibitor_command = raw.decode().split("\0")[:-1]
        lines, out = s.LOCKER.finish_locked(proc)
        # gsettings' own complaints (this GNOME has no media-keys terminal) stay its own.
        self.assertEqual([l for l in lines if "No such key" in l or "terminal" in l and "[Brixel]" not in l], [])
        after = s.get_all(self.env)
        self.user_set_after = self.user_set_keys()
        self.assertEqual(s.list_schemas(self.env)[s.A11Y], self.a11y_before)
        return before, while_locked, state, [l for l in lines if l.startswith("[Brixel] ")], out, after

    def test_user_values_come_back_byte_for_byte(self):
        s.seed_user_values(self.env)
        self.home.live_inhibitor()
        before, locked, state, lines, out, after = self.lock_and_unlock()

        # This GNOME has no media-keys "terminal": its read fails for real.
        self.assertIsNone(before[(s.MEDIA, "terminal")])
        self.assertEqual(sum(1 for k in s.SHORTCUTS if before[k] is not None), len(s.SHORTCUTS) - 1)
        for key, value in s.USER_VALUES:
            self.assertEqual(before[key], value, key)

        self.assertEqual(after, before)  # every key, as printed

        self.assertEqual(locked[s.OVERLAY], "''")
        self.assertEqual(locked[s.XKB],
                         "['compose:ralt', 'grp:alt_shift_toggle', 'caps:none', 'numpad:none', 'srvrkeys:none']")
        self.assertEqual((self.a11y_locked["enable"], self.a11y_locked["mousekeys-enable"]), ("false", "false"))
        self.assertEqual(self.a11y_locked["slowkeys-delay"], "500")  # the others are left alone
        # The inhibitor holds the sleep and hibernate keys as well as the power key.
        self.assertEqual(self.inhibitor_command[-6:], [
            "--what=handle-power-key:handle-suspend-key:handle-hibernate-key", "--who=Brixel",
            "--why=brixel active", "--mode=block", "sleep", "infinity"])
        self.assertEqual(locked[s.POWER], "'nothing'")
        for schema, key, value in s.TABLE:
            expected = None if (schema, key) == (s.MEDIA, "terminal") else value.replace("[]", "@as []")
            self.assertEqual(locked[(schema, key)], expected, key)

        pid = state["inhibit_pid"]
        self.assertIsInstance(pid, int)
        self.assertEqual(list(state), ["pid", "xkb_options", "overlay_key", "power_button_action",
                                       "shortcuts", "inhibit_pid", "accessibility", "xkb_controls",
                                       "defaults"])
        # Every key the user never set is recorded as such, and none they did set.
        own = {key for key, _ in s.USER_VALUES + s.A11Y_USER_VALUES}
        recorded = {(e["schema"], e["key"]) for e in state["defaults"]}
        self.assertFalse(recorded & own)
        self.assertIn(s.OVERLAY, own)
        self.assertIn((s.WM, "switch-applications"), recorded)
        self.assertEqual(self.user_set_after, self.user_set_before)
        self.assertEqual([f"{e['schema']} {e['key']} {e['value']}" for e in state["accessibility"]],
                         self.a11y_before.splitlines())
        self.assertIsNone(state["xkb_controls"])  # no display
        self.assertEqual(state["pid"], self.locked_pid)
        self.assertEqual(state["xkb_options"], before[s.XKB])
        self.assertEqual(state["overlay_key"], before[s.OVERLAY])
        self.assertEqual(state["power_button_action"], before[s.POWER])
        self.assertEqual([(e["schema"], e["key"], e["value"]) for e in state["shortcuts"]],
                         [(k[0], k[1], before[k]) for k in s.SHORTCUTS if before[k] is not None])
        self.assertFalse(os.path.exists(self.home.state_file))  # removed at unlock
        self.assertTrue(s.process_gone(pid))
        self.assertEqual(out.strip(), "unreaped=0 zombies=0")

        self.assertEqual(lines, [
            "[Brixel] not on this desktop, so not switched off: "
            "org.gnome.settings-daemon.plugins.media-keys terminal",
            "[Brixel] saved overlay-key='Super_R'",
            "[Brixel] saved power-button-action='interactive'",
            "[Brixel] disabled gnome overlay-key (status=exit status: 0)",
            "[Brixel] disabled 50 gnome shortcuts",
            s.PREFERENCES_SET_LINE,
            "[Brixel] set xkb-options=['compose:ralt', 'grp:alt_shift_toggle', 'caps:none', "
            "'numpad:none', 'srvrkeys:none'] (status=exit status: 0)",
            f"[Brixel] systemd-inhibit holding power-key (pid={pid})",
            "[Brixel] set power-button-action=nothing (status=exit status: 0)",
            "[Brixel] set a11y enable=false (status=exit status: 0)",
            "[Brixel] set a11y mousekeys-enable=false (status=exit status: 0)",
            "[Brixel] restored overlay-key='Super_R'",
            "[Brixel] restored 50 gnome shortcuts",
            s.PREFERENCES_RESTORED_LINE,
            "[Brixel] restored xkb-options=['compose:ralt', 'terminate:ctrl_alt_bksp', 'grp:alt_shift_toggle']",
            f"[Brixel] released power-key inhibit (pid={pid})",
            "[Brixel] restored power-button-action='interactive'",
            "[Brixel] restored 20 a11y keys",
        ])

    def test_default_values_come_back_and_the_real_inhibitor_is_reaped(self):
        # The real systemd-inhibit ends at once here (no system bus); the driver's
        # main loop reaps it while locked, so the unlock signals nothing.
        before, locked, state, lines, out, after = self.lock_and_unlock()
        self.assertEqual(after, before)
        # Defaults stay defaults: no key is left holding a value of its own.
        self.assertEqual(self.user_set_before, set())
        self.assertEqual(self.user_set_after, set())
        self.assertEqual(len(state["defaults"]), len(s.ALL_KEYS) - 1 + 20)  # all but the unreadable one
        self.assertEqual(before[s.XKB], "@as []")
        self.assertEqual(locked[s.XKB], "['caps:none', 'numpad:none', 'srvrkeys:none']")
        self.assertEqual(state["xkb_options"], "@as []")
        self.assertEqual(out.strip(), "unreaped=0 zombies=0")
        pid = state["inhibit_pid"]
        self.assertEqual(lines[3:], [
            "[Brixel] disabled gnome overlay-key (status=exit status: 0)",
            "[Brixel] disabled 50 gnome shortcuts",
            s.PREFERENCES_SET_LINE,
            "[Brixel] set xkb-options=['caps:none', 'numpad:none', 'srvrkeys:none'] (status=exit status: 0)",
            f"[Brixel] systemd-inhibit holding power-key (pid={pid})",
            "[Brixel] set power-button-action=nothing (status=exit status: 0)",
            "[Brixel] set a11y enable=false (status=exit status: 0)",
            "[Brixel] set a11y mousekeys-enable=false (status=exit status: 0)",
            "[Brixel] restored overlay-key='Super_L'",
            "[Brixel] restored 50 gnome shortcuts",
            s.PREFERENCES_RESTORED_LINE,
            "[Brixel] reset xkb-options (no saved value)",
            f"[Brixel] released power-key inhibit (pid={pid})",
            "[Brixel] restored power-button-action='suspend'",
            "[Brixel] restored 20 a11y keys",
        ])
        self.assertEqual(lines[1:3], ["[Brixel] saved overlay-key='Super_L'",
                                     "[Brixel] saved power-button-action='suspend'"])


# Forwards to the real gsettings, except: a "get" of a key in $FAIL_READS ("schema
# key|schema key|...") fails, a "get" of $HANG_GET never ends, a "set" of
# $HANG_SET to anything but "[]" (a write back, not the lock's) never ends, and a
# "set" in $FAIL_SETS ("schema key=value|...") fails without writing.
FAULTY_GSETTINGS = f"""#!/bin/sh
if [ "$1" = set ]; then
  case "|${{FAIL_SETS:-}}|" in *"|$2 $3=$4|"*) echo 'write refused' >&2; exit 1;; esac
fi
if [ "$1" = get ]; then
  case "|${{FAIL_READS:-}}|" in *"|$2 $3|"*) echo 'No such key' >&2; exit 1;; esac
  [ "$2 $3" = "${{HANG_GET:-}}" ] && exec sleep 600
fi
[ "$1" = set ] && [ "$2 $3" = "${{HANG_SET:-}}" ] && [ "$4" != "[]" ] && exec sleep 600
exec {s.REAL_GSETTINGS} "$@"
"""


class FailingStoreTest(unittest.TestCase):
    """A store whose reads fail or hang, and writes that hang: no value is lost, no
    call outlives its deadline, and every line is true."""

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)
        self.addCleanup(s.end_processes_mentioning, self.home.root)
        self.home.live_inhibitor()
        self.home.stand_in("gsettings", FAULTY_GSETTINGS)
        self.env = self.home.env(DISPLAY=None)
        s.seed_user_values(self.env)
        self.before = s.get_all(self.env)

    def brixel_lines(self, stderr):
        return [line for line in stderr.splitlines() if line.startswith("[Brixel] ")]

    def test_a_key_whose_read_fails_is_left_as_it_is(self):
        env = dict(self.env, FAIL_READS=f"{s.WM} close|{s.POWER[0]} {s.POWER[1]}")
        proc = s.LOCKER.start_locked(env)
        locked = s.get_all(self.env)
        lines, _ = s.LOCKER.finish_locked(proc)
        # Never suspended, so never at risk: the user's own values while locked.
        self.assertEqual(locked[(s.WM, "close")], self.before[(s.WM, "close")])
        self.assertEqual(locked[s.POWER], "'interactive'")
        self.assertEqual(locked[(s.WM, "switch-windows")], "@as []")
        self.assertEqual(s.get_all(self.env), self.before)
        self.assertFalse(os.path.exists(self.home.state_file))
        lines = [l for l in lines if l.startswith("[Brixel] ")]
        self.assertEqual(lines[:2], ["[Brixel] not on this desktop, so not switched off: "
                                     "org.gnome.settings-daemon.plugins.media-keys terminal",
                                     "[Brixel] left on 2 settings whose read failed "
                                     "(org.gnome.desktop.wm.keybindings close, "
                                     "org.gnome.settings-daemon.plugins.power power-button-action)"])
        self.assertIn("[Brixel] disabled 49 gnome shortcuts", lines)
        self.assertIn("[Brixel] restored 49 gnome shortcuts", lines)
        self.assertFalse(any("power-button-action" in l for l in lines[2:]), lines)

    def test_a_write_that_fails_is_named_as_failed(self):
        env = dict(self.env, FAIL_SETS=f"{s.OVERLAY[0]} {s.OVERLAY[1]}=|"
                                       f"{s.POWER[0]} {s.POWER[1]}=nothing|{s.WM} close=[]")
        proc = s.LOCKER.start_locked(env)
        lines, _ = s.LOCKER.finish_locked(proc)
        lines = [l for l in lines if l.startswith("[Brixel] ")]
        self.assertIn("[Brixel] could not disable gnome overlay-key (status=exit status: 1)", lines)
        self.assertIn("[Brixel] could not set power-button-action=nothing (status=exit status: 1)", lines)
        self.assertIn("[Brixel] disabled 49 gnome shortcuts", lines)
        self.assertIn("[Brixel] could not disable 1 gnome shortcuts (org.gnome.desktop.wm.keybindings close)",
                      lines)
        # No line of a failed write reads as done.
        self.assertFalse([l for l in lines if "status=exit status: 1" in l and "could not" not in l], lines)
        self.assertEqual(s.get_all(self.env), self.before)

    def test_a_hung_read_or_write_is_killed_and_what_it_held_stays_owed(self):
        env = dict(self.env, HANG_GET=f"{s.WM} switch-windows", HANG_SET=f"{s.WM} close")
        started = time.monotonic()
        run = s.LOCKER.cycle(env)
        # Each hung call is ended at its deadline, one after the other.
        self.assertGreaterEqual(time.monotonic() - started, 2 * 8)
        lines = self.brixel_lines(run.stderr)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(lines[:2], ["[Brixel] not on this desktop, so not switched off: "
                                     "org.gnome.settings-daemon.plugins.media-keys terminal",
                                     "[Brixel] left on 1 settings whose read failed "
                                     "(org.gnome.desktop.wm.keybindings switch-windows)"])
        # A store that lost a write is not taken at its word for the resets either:
        # they stay owed with it.
        self.assertTrue(lines[-1].startswith("[Brixel] could not give back "), lines[-1])
        self.assertIn(" org.gnome.desktop.wm.keybindings close, ", lines[-1])
        self.assertNotIn(" switch-windows,", lines[-1])
        after = s.get_all(self.env)
        self.assertEqual(after[(s.WM, "switch-windows")], self.before[(s.WM, "switch-windows")])
        self.assertEqual(after[(s.WM, "close")], "@as []")
        with open(self.home.state_file, encoding="utf-8") as f:
            owed = {(e["schema"], e["key"]): e["value"] for e in json.load(f)["shortcuts"]}
        self.assertEqual(owed[(s.WM, "close")], self.before[(s.WM, "close")])
        # The store answers again: the next start gives the last one back.
        healed = subprocess.run([os.path.join(BUILD_DIR, "brixel"), "--restore"], env=self.env,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(healed.returncode, 0, healed.stderr)
        self.assertEqual(s.get_all(self.env), self.before)
        self.assertFalse(os.path.exists(self.home.state_file))


def desktop_schemas_only(root):
    """A data folder whose compiled schemas are gsettings-desktop-schemas' alone, as
    KDE Plasma, Cinnamon or Xfce install them: no mutter, shell or settings-daemon."""
    folder = os.path.join(root, "share", "glib-2.0", "schemas")
    os.makedirs(folder)
    listed = subprocess.run(["dpkg", "-L", "gsettings-desktop-schemas"], capture_output=True,
                            text=True, check=True).stdout.split()
    for path in listed:
        if path.startswith("/usr/share/glib-2.0/schemas/") and os.path.isfile(path):
            shutil.copy(path, folder)
    subprocess.run(["glib-compile-schemas", folder], check=True)
    return os.path.join(root, "share")


class DesktopWithoutGnomeSchemasTest(unittest.TestCase):
    """Where GNOME's own schemas are missing, gsettings is never asked about them, one
    line says so, nothing claims to have switched them off, and what is installed
    still comes back."""

    def test_only_the_schemas_that_are_installed_are_touched(self):
        for case in ("desktop schemas only", "no schemas at all"):
            with self.subTest(case):
                home = Home()
                self.addCleanup(home.close)
                self.addCleanup(s.end_processes_mentioning, home.root)
                home.live_inhibitor()
                data = os.path.join(home.root, "data")
                if case == "desktop schemas only":
                    data = desktop_schemas_only(data)
                else:
                    os.makedirs(data)
                env = home.env(DISPLAY=None, XDG_DATA_DIRS=data)
                before = s.get_all(env)
                proc = s.LOCKER.start_locked(env)
                locked = s.get_all(env)
                lines, _ = s.LOCKER.finish_locked(proc)
                self.assertEqual(s.get_all(env), before)
                self.assertFalse(os.path.exists(home.state_file))
                self.assertEqual([l for l in lines if "No such schema" in l], [])
                lines = [l for l in lines if l.startswith("[Brixel] ")]
                absent = [l for l in lines if l.startswith("[Brixel] no GNOME schema ")]
                self.assertEqual(len(absent), 1, lines)
                for schema in ("org.gnome.mutter", "org.gnome.shell.keybindings",
                               "org.gnome.settings-daemon.plugins.power"):
                    self.assertIn(schema, absent[0])
                self.assertFalse([l for l in lines if "overlay-key" in l or "power-button" in l], lines)
                self.assertFalse([l for l in lines if "status=" in l and "status=exit status: 0" not in l],
                                 lines)
                if case == "desktop schemas only":
                    self.assertNotIn("org.gnome.desktop", absent[0])
                    self.assertIn("[Brixel] disabled 33 gnome shortcuts", lines)
                    self.assertEqual(locked[(s.WM, "close")], "@as []")
                    self.assertEqual(locked[s.XKB], "['caps:none', 'numpad:none', 'srvrkeys:none']")
                else:
                    self.assertTrue(all(v is None for v in before.values()))
                    self.assertFalse([l for l in lines if l.startswith("[Brixel] disabled ")], lines)
                    self.assertFalse([l for l in lines if "xkb-options" in l], lines)


if __name__ == "__main__":
    unittest.main()
