"""The same promises on GNOME's own store: dconf, its service started on a private
session bus. A lock and its unlock give back every value and leave the keys the user
never set unset; a crash is healed by the watcher; a store that takes no writes at
the unlock keeps the record, and the next start gives back everything."""

import json
import os
import signal
import subprocess
import threading
import time
import unittest

import proc_reader
import settings_support as s
from harness import BRIXEL, Home, wait_until

# The user's own keys, asked of the store through GIO (the system's Python has it).
USER_SET = """
import sys
from gi.repository import Gio
source = Gio.SettingsSchemaSource.get_default()
for schema in sys.argv[1:]:
    if source.lookup(schema, True) is None:
        continue
    settings = Gio.Settings.new(schema)
    for key in settings.props.settings_schema.list_keys():
        if settings.get_user_value(key) is not None:
            print(schema, key)
"""


class DconfStoreTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)
        self.addCleanup(s.end_processes_mentioning, self.home.root)
        self.home.live_inhibitor()
        runtime = os.path.join(self.home.root, "run")
        os.makedirs(runtime, mode=0o700)
        env = self.home.env(DISPLAY=None, GSETTINGS_BACKEND="dconf", XDG_RUNTIME_DIR=runtime)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(self.end_bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        self.env = env
        s.seed_user_values(self.env)
        self.baseline = s.list_schemas(self.env)
        self.own_before = self.user_set()
        self.assertTrue(os.path.exists(os.path.join(self.home.root, ".config", "dconf", "user")),
                        "the values went to dconf")

    def end_bus(self):
        self.bus.terminate()
        self.bus.wait(10)
        self.bus.stdout.close()

    def user_set(self):
        out = subprocess.run(["/usr/bin/python3", "-c", USER_SET, *s.SCHEMAS], env=self.env,
                             capture_output=True, text=True, check=True)
        return set(out.stdout.splitlines())

    def test_a_lock_and_its_unlock_give_back_every_value_and_leave_defaults_unset(self):
        proc = s.LOCKER.start_locked(self.env)
        locked = s.get_all(self.env)
        self.assertEqual(locked[s.OVERLAY], "''")
        self.assertEqual(locked[(s.WM, "switch-applications")], "@as []")
        lines, out = s.LOCKER.finish_locked(proc)
        self.assertEqual(s.list_schemas(self.env), self.baseline, lines[-5:])
        self.assertEqual(self.user_set(), self.own_before)
        self.assertFalse(os.path.exists(self.home.state_file))
        self.assertIn("[Brixel] restored 50 gnome shortcuts", lines)

    def test_a_crash_is_healed_by_the_watcher(self):
        proc = s.LOCKER.start_locked(self.env)
        started = time.monotonic()
        proc.kill()
        proc.wait()
        healed = wait_until(lambda: not os.path.exists(self.home.state_file)
                            and s.list_schemas(self.env) == self.baseline, timeout=15, interval=0.02)
        print(f"\n  healed after {time.monotonic() - started:.2f} s", end=" ", flush=True)
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            stream.close()
        self.assertTrue(healed)
        self.assertEqual(self.user_set(), self.own_before)

    def test_a_store_that_takes_no_writes_keeps_the_record_and_heals_next_time(self):
        folder = os.path.join(self.home.root, ".config", "dconf")
        proc = s.LOCKER.start_locked(self.env)
        with open(self.home.state_file, encoding="utf-8") as f:
            locked = json.load(f)
        made = subprocess.run(["mount", "--bind", folder, folder], capture_output=True, text=True)
        if made.returncode != 0:
            proc.kill()
            self.skipTest("a read-only store needs a mount, which cannot be made here: "
                          + made.stderr.strip())
        mounted = True
        try:
            subprocess.run(["mount", "-o", "remount,ro,bind", folder], check=True)
            lines, _ = s.LOCKER.finish_locked(proc)
            # Claimed back is only what the store shows anyway (a shortcut the user had
            # emptied reads as our empty list): none of the user's own values.
            for claim in ("restored overlay-key=", "restored xkb-options=",
                          "restored power-button-action="):
                self.assertFalse(any(claim in l for l in lines), (claim, lines[-5:]))
            self.assertIn("[Brixel] restored 1 gnome shortcuts", lines)
            # Every value but that shortcut, of all the lock saved: the table's keys but
            # the one this GNOME lacks, the three of their own and the 20 a11y keys.
            saved = len(s.SHORTCUTS) - 1 + 3 + 20
            self.assertTrue(any(l.startswith(f"[Brixel] could not give back {saved - 2} of {saved} values")
                                for l in lines), lines[-5:])
            with open(self.home.state_file, encoding="utf-8") as f:
                kept = json.load(f)
            self.assertEqual(kept["shortcuts"], [e for e in locked["shortcuts"]
                                                 if (e["schema"], e["key"]) != (s.MEDIA, "home")])
            subprocess.run(["umount", folder], check=True)
            mounted = False
            healed = subprocess.run([BRIXEL, "--restore"], env=self.env, capture_output=True,
                                    text=True, timeout=120)
            self.assertEqual(healed.returncode, 0, healed.stderr)
            self.assertIn("self-heal restored xkb, overlay-key, power-action, and 49 shortcuts",
                          healed.stderr)
            self.assertEqual(s.list_schemas(self.env), self.baseline)
            self.assertEqual(self.user_set(), self.own_before)
            self.assertFalse(os.path.exists(self.home.state_file))
        finally:
            if mounted:
                subprocess.run(["umount", folder])

    def dconf_service(self):
        """The pid of the dconf service the bus started for the first write."""
        home = f"HOME={self.home.root}".encode()

        def ours():  # the bus starts it with the bus's own environment, this HOME
            return [pid for pid in proc_reader.pids()
                    if (proc_reader.read(pid, "comm") or b"").strip() == b"dconf-service"
                    and home in (proc_reader.read(pid, "environ") or b"").split(b"\0")]
        found = wait_until(ours, timeout=10)
        self.assertEqual(len(found or []), 1, found)
        return found[0]

    def test_a_write_waiting_for_a_stopped_service_is_ended_at_its_deadline(self):
        service = self.dconf_service()
        # The lock's first write waits for the stopped service, which would keep it
        # 25 s (D-Bus's own timeout) and then answer 0; it is ended at 8 s and its line
        # says so. The service comes back after 10 s, and the rest goes on.
        os.kill(service, signal.SIGSTOP)
        resume = threading.Timer(10, os.kill, (service, signal.SIGCONT))
        resume.start()
        self.addCleanup(lambda: (resume.cancel(), os.kill(service, signal.SIGCONT)))
        proc = s.LOCKER.start_locked(self.env)
        resume.join()
        lines, _ = s.LOCKER.finish_locked(proc)
        self.assertIn("[Brixel] could not disable gnome overlay-key (status=killed after 8000 ms)", lines)
        # What the store shows decides what came back, whatever that write did.
        if any(l.startswith("[Brixel] could not give back ") for l in lines):
            healed = subprocess.run([BRIXEL, "--restore"], env=self.env, capture_output=True,
                                    text=True, timeout=120)
            self.assertEqual(healed.returncode, 0, healed.stderr)
        self.assertEqual(s.list_schemas(self.env), self.baseline, lines[-5:])
        self.assertEqual(self.user_set(), self.own_before)
        self.assertFalse(os.path.exists(self.home.state_file))

if __name__ == "__main__":
    unittest.main()
