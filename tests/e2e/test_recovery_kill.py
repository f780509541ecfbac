"""Crash safety at every instant: the locker is SIGKILLed right after each of its
gsettings calls in turn, across a whole lock and unlock. The crash watcher heals at
once; the next start (`brixel --restore`, what the login runs) then finds nothing
left, or heals what is; either way every one of the user's values must be back, the
recovery file gone and no inhibitor left (or, when the locker died before recording
anything, nothing may have changed).

The settings driver, which runs the lock's own settings steps and crash watcher
without WebKit, is killed after each of its calls: every read and write of the lock,
and every write and checking read of the unlock (which run side by side), and once
more after each checking read with a store that loses a write at the unlock, so the
record is being rewritten to hold just that value. The real program (through its
page bridge) makes the same calls in the same order, which the test checks; it is
killed after the writes where one phase of the lock hands over to the next, since
each of its starts costs a web process and a display."""

import os
import shutil
import subprocess
import unittest
from concurrent.futures import ThreadPoolExecutor

import settings_support as s
from harness import BRIXEL, Home, XServer, desktop, wait_until
from reliability_support import inhibitors

READS = ("get", "list-recursively")


def absent_keys():
    """The table's keys this desktop's schemas lack (GNOME 43: media-keys terminal)."""
    listed = {schema: subprocess.run([s.REAL_GSETTINGS, "list-keys", schema], capture_output=True,
                                     text=True).stdout.split() for schema in s.SCHEMAS}
    return [(schema, key) for schema, key in s.SHORTCUTS if key not in listed[schema]]


SAVED = len(s.SHORTCUTS) - len(absent_keys())  # the table's keys a lock saves here
LOCK_READS = 1 + len(s.SHORTCUTS) + 3  # the overlay key, the table, xkb, power, a11y listing
LOCK_WRITES = 1 + SAVED + 2 + 2  # the overlay key, the table, xkb, power, two a11y keys
UNLOCK_WRITES = SAVED + 3 + 20  # the table, the three others, the 20 a11y keys


class KillAtEveryStepTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x, cls.user = desktop(cls)
        s.seed_user_values(cls.user.env())
        cls.keyfile = os.path.join(cls.user.root, ".config", "glib-2.0", "settings", "keyfile")
        cls.baseline = s.list_schemas(cls.user.env())
        cls.baseline_keys = s.get_all(cls.user.env())
        # A kill point spends most of its time waiting on its chain of short gsettings
        # processes, not computing: three at once per core this test may run on
        # (taskset, a container's share; not the machine's) keep the cores busy.
        cls.workers = min(12, 3 * len(os.sched_getaffinity(0)))

    def fresh_home(self):
        """A home holding the user's values, a live-inhibitor stand-in, and the
        killing gsettings on a PATH of its own (for the locker only)."""
        home = Home()
        os.makedirs(os.path.dirname(self.keyfile.replace(self.user.root, home.root)))
        shutil.copy(self.keyfile, self.keyfile.replace(self.user.root, home.root))
        home.live_inhibitor()
        killer_bin = os.path.join(home.root, "killer-bin")
        os.makedirs(killer_bin)
        os.symlink(s.KILLING_GSETTINGS, os.path.join(killer_bin, "gsettings"))
        return home, killer_bin

    def locker_env(self, home, killer_bin, kill_at, display, **extra):
        env = home.env(display, KILL_COUNTER_FILE=os.path.join(home.root, "calls"),
                       KILL_AT_CALL=str(kill_at), **extra)
        env["PATH"] = killer_bin + ":" + env["PATH"]
        return env

    def count_calls(self, locker, display=None, **extra):
        """Every call of one whole lock and unlock, numbered: [(n, args)]."""
        home, killer_bin = self.fresh_home()
        try:
            done = locker.cycle(self.locker_env(home, killer_bin, 0, display, **extra))
            self.assertEqual(done.returncode, 0, done.stderr)
            if not extra:
                self.assertEqual(s.list_schemas(home.env()), self.baseline)
            return s.logged_calls(os.path.join(home.root, "calls"))
        finally:
            s.end_processes_mentioning(home.root)
            home.close()

    def crash_and_restart(self, locker, kill_at, display=None, **extra):
        """Returns a list of problems (empty when the user got everything back)."""
        home, killer_bin = self.fresh_home()
        # A display of its own: a lock first makes sure it can take the keyboard and
        # the pointer, which the lockers running beside it would hold.
        x = XServer() if display else None
        display = x.display if x else None
        try:
            crashed = locker.cycle(self.locker_env(home, killer_bin, kill_at, display, **extra))
            if crashed.returncode != -9:
                return [f"call {kill_at}: locker ended with {crashed.returncode}"]
            # The watcher heals at once; give it time on a busy machine, then start
            # as the login does: whatever is left must be healed now.
            wait_until(lambda: not os.path.exists(home.state_file), timeout=30)
            restore = subprocess.run([BRIXEL, "--restore"], env=home.env(display),
                                     capture_output=True, text=True, timeout=120)
            problems = []
            if restore.returncode != 0:
                problems.append(f"call {kill_at}: --restore ended with {restore.returncode}: "
                                f"{restore.stderr[-500:]}")
            if os.path.exists(home.state_file):
                problems.append(f"call {kill_at}: the recovery file stays")
            if not wait_until(lambda: inhibitors(home) == [], timeout=5):
                problems.append(f"call {kill_at}: an inhibitor still runs")
            now = s.list_schemas(home.env())
            if now != self.baseline:
                changed = [l for schema in now for l in now[schema].splitlines()
                           if l not in self.baseline[schema].splitlines()]
                problems.append(f"call {kill_at}: changed {changed[:5]}")
            return problems
        finally:
            s.end_processes_mentioning(home.root)
            home.close()
            if x:
                x.close()

    def crash_at_each(self, locker, calls, display=None, **extra):
        with ThreadPoolExecutor(max_workers=self.workers) as pool:
            results = list(pool.map(lambda n: self.crash_and_restart(locker, n, display, **extra),
                                    calls))
        return [p for r in results for p in r]

    def test_the_program_killed_where_each_phase_begins_and_ends_gives_everything_back(self):
        calls = self.count_calls(s.PROGRAM_LOCKER, self.x.display)
        writes = [n for n, args in calls if args[0] not in READS]
        # A read of every key and the accessibility listing at the lock, then a change
        # of each but the key this GNOME lacks (its read fails) and 2 accessibility
        # keys; at the unlock the saved table keys + 3 and the 20 accessibility keys
        # written, and read back a schema at a time.
        self.assertEqual(len(calls) - len(writes), LOCK_READS + len(s.SCHEMAS))
        self.assertEqual(len(writes), LOCK_WRITES + UNLOCK_WRITES)
        # The driver is killed at every one of these calls (below); the program makes
        # the same ones, its writes in the same order (the reads run side by side, so
        # they come in any order).
        driver = self.count_calls(s.LOCKER)
        self.assertEqual(sorted(args for _, args in calls), sorted(args for _, args in driver))
        self.assertEqual([args for _, args in calls if args[0] not in READS],
                         [args for _, args in driver if args[0] not in READS])
        lock_writes, unlock_writes = writes[:LOCK_WRITES], writes[LOCK_WRITES:]
        # The overlay key first, the power button after the inhibitor's step, the last.
        power = 1 + SAVED + 1
        edges = [lock_writes[0], lock_writes[power], lock_writes[-1], unlock_writes[0],
                 unlock_writes[power], unlock_writes[-1]]
        self.assertEqual(self.crash_at_each(s.PROGRAM_LOCKER, edges, self.x.display), [])

    def test_the_steps_killed_after_any_call_give_everything_back(self):
        calls = self.count_calls(s.LOCKER)
        self.assertEqual(len(calls), LOCK_READS + LOCK_WRITES + UNLOCK_WRITES + len(s.SCHEMAS))
        self.assertEqual(len([n for n, args in calls if args[0] in READS]),
                         LOCK_READS + len(s.SCHEMAS))
        self.assertEqual(self.crash_at_each(s.LOCKER, [n for n, _ in calls]), [])

    def test_a_restore_that_lost_a_write_keeps_it_through_a_kill_at_any_later_call(self):
        # The unlock's write of the overlay key is lost: the check finds it, the record
        # is rewritten to hold just that, and the next start gives it back.
        lose = {"LOSE_KEY": " ".join(s.OVERLAY), "LOSE_UNTIL": "100000"}
        calls = self.count_calls(s.LOCKER, **lose)
        checks = [n for n, args in calls if args[0] in READS and n > LOCK_READS + LOCK_WRITES + 1]
        self.assertEqual(len(checks), len(s.SCHEMAS))
        self.assertEqual(self.crash_at_each(s.LOCKER, checks, **lose), [])

    def test_the_user_values_are_all_present(self):
        # Guards the test itself: the user's own values are what the checks compare.
        for key, value in s.USER_VALUES:
            self.assertEqual(self.baseline_keys[key], value)


if __name__ == "__main__":
    unittest.main()
