"""Crash safety at every instant: the locker is SIGKILLed right after each of its
gsettings calls in turn, across a whole lock and unlock of the real program
(through its page bridge); the next start of the real program must then give back every one of the user's values and remove the
recovery file (or, when the locker died before recording anything, nothing may
have changed)."""

import json
import os
import shutil
import threading
import unittest
from concurrent.futures import ThreadPoolExecutor

import settings_support as s
from harness import BRIXEL, Home, Program, XServer, desktop, wait_until


class KillAtEveryStepTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x, cls.user = desktop(cls)
        s.seed_user_values(cls.user.env())
        cls.keyfile = os.path.join(cls.user.root, ".config", "glib-2.0", "settings", "keyfile")
        cls.baseline = s.list_schemas(cls.user.env())
        cls.baseline_keys = s.get_all(cls.user.env())

    def fresh_home(self):
        """A home holding the user's values, a live-inhibitor stand-in, and the
        killing gsettings on a PATH of its own (for the locker only)."""
        home = Home()
        os.makedirs(os.path.dirname(self.keyfile.replace(self.user.root, home.root)))
        shutil.copy(self.keyfile, self.keyfile.replace(self.user.root, home.root))
        home.live_inhibitor()
        killer_bin = os.path.join(home.root, "killer-bin")
        os.makedirs(killer_bin)
        path = os.path.join(killer_bin, "gsettings")
        with open(path, "w") as f:
            f.write(s.KILLING_GSETTINGS)
        os.chmod(path, 0o755)
        return home, killer_bin

    def locker_env(self, home, killer_bin, kill_at):
        env = home.env(self.x.display, KILL_COUNTER_FILE=os.path.join(home.root, "calls"), KILL_AT_CALL=str(kill_at))
        env["PATH"] = killer_bin + ":" + env["PATH"]
        return env

    def count_calls(self):
        home, killer_bin = self.fresh_home()
        try:
            done = s.PROGRAM_LOCKER.cycle(self.locker_env(home, killer_bin, 0))
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(s.list_schemas(home.env()), self.baseline)
            with open(os.path.join(home.root, "calls")) as f:
                return int(f.read())
        finally:
            home.close()

    def crash_and_restart(self, kill_at):
        """Returns a list of problems (empty when the user got everything back)."""
        home, killer_bin = self.fresh_home()
        problems = []
        try:
            crashed = s.PROGRAM_LOCKER.cycle(self.locker_env(home, killer_bin, kill_at))
            if crashed.returncode != -9:
                return [f"call {kill_at}: locker ended with {crashed.returncode}"]
            state = None
            if os.path.exists(home.state_file):
                with open(home.state_file, encoding="utf-8") as f:
                    state = json.load(f)
                program = Program([BRIXEL], home.env(self.x.display))
                try:
                    # Twelve starts at once beside other tests: a start may take a while.
                    healed = program.wait_for_line("[Brixel] self-heal restored", timeout=90)
                    gone = wait_until(lambda: not os.path.exists(home.state_file), timeout=10)
                finally:
                    program.stop()
                    program.proc.stdout.close()
                    program.proc.stderr.close()
                lines = program.brixel_lines()
                if not healed or not gone:
                    problems.append(f"call {kill_at}: no self-heal (lines {lines})")
                elif lines[:2] != [
                        f"[Brixel] dirty exit detected (writer pid {state['pid']} not running); restoring state",
                        f"[Brixel] self-heal restored xkb, overlay-key, power-action, and "
                        f"{len(state['shortcuts'])} shortcuts"]:
                    problems.append(f"call {kill_at}: lines {lines}")
                inhibitor = state.get("inhibit_pid")
                if inhibitor is not None and not wait_until(lambda: s.process_gone(inhibitor), timeout=5):
                    problems.append(f"call {kill_at}: inhibitor {inhibitor} still runs")
            now = s.list_schemas(home.env())
            if now != self.baseline:
                changed = [l for schema in now for l in now[schema].splitlines()
                           if l not in self.baseline[schema].splitlines()]
                problems.append(f"call {kill_at}: file={'yes' if state else 'no'} changed {changed[:5]}")
            return problems
        finally:
            s.end_processes_mentioning(home.root)
            home.close()

    def test_the_next_start_restores_everything_after_a_kill_at_any_call(self):
        total = self.count_calls()
        # 54 reads, the accessibility listing, 54 changes and 2 accessibility keys at
        # the lock; 50 saved shortcuts + 3 and the 20 accessibility keys at the unlock.
        self.assertEqual(total, 54 + 1 + 54 + 2 + 50 + 3 + 20)
        # One worker per core this test may run on (taskset, a container's share), not
        # per core of the machine: each runs a whole WebKit program.
        workers = min(12, max(2, len(os.sched_getaffinity(0))))
        with ThreadPoolExecutor(max_workers=workers) as pool:
            results = list(pool.map(self.crash_and_restart, range(1, total + 1)))
        problems = [p for r in results for p in r]
        self.assertEqual(problems, [])

    def test_the_user_values_are_all_present(self):
        # Guards the test itself: the user's own values are what the checks compare.
        for key, value in s.USER_VALUES:
            self.assertEqual(self.baseline_keys[key], value)


if __name__ == "__main__":
    unittest.main()
