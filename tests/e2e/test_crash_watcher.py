"""The crash watcher: while the real program (the test host) holds a lock, its death
by SIGKILL, SIGSEGV or the end of its X server gives back every setting at once,
with nothing started by hand. Killing the watcher does not end the lock; after an
unlock no watcher is left. The watcher never heals a lock whose writer still runs,
and starts that heal at once never heal twice."""

import json
import os
import signal
import subprocess
import time
import unittest

import proc_reader
import settings_support as s
from harness import BRIXEL, Home, TestHost, XServer, given_back, wait_until
from lock_helpers import Probe

# The promised bound for a heal after a crash; the assertion leaves room for a busy
# CI machine and the measured time is printed (docs/reliability.md has the figures).
PROMISED_SECONDS = 3
ALLOWED_SECONDS = 30


def watchers_of(pid):
    """Live `brixel --watch` children of `pid`."""
    return [child for child, _, state in proc_reader.children(pid)
            if state != "Z" and b"--watch" in (proc_reader.read(child, "cmdline") or b"")]


class CrashWatcherTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer()
        cls.addClassCleanup(cls.x.close)

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)
        self.addCleanup(s.end_processes_mentioning, self.home.root)
        self.home.live_inhibitor()
        s.seed_user_values(self.home.env())
        self.baseline = s.list_schemas(self.home.env())

    def lock(self, x=None):
        host = TestHost(self.home.env((x or self.x).display))
        self.addCleanup(host.stop)
        self.assertEqual(host.js("return await window.brixel.invoke('lock');", timeout=60), "ok",
                         "\n".join(host.stderr_lines[-10:]))
        self.assertNotEqual(s.list_schemas(self.home.env()), self.baseline)
        self.assertTrue(os.path.exists(self.home.state_file))
        watchers = []
        self.assertTrue(wait_until(lambda: (watchers.extend(watchers_of(host.proc.pid)) or watchers),
                                   timeout=10), "no watcher runs beside the lock")
        return host, watchers[0]

    def assert_healed_within(self, started, host):
        healed = wait_until(lambda: not os.path.exists(self.home.state_file)
                            and s.list_schemas(self.home.env()) == self.baseline,
                            timeout=ALLOWED_SECONDS, interval=0.02)
        elapsed = time.monotonic() - started
        print(f"\n  healed after {elapsed:.2f} s", end=" ", flush=True)
        self.assertTrue(healed, "\n".join(host.stderr_lines[-10:]))
        # The file goes only once every value read back, so the check above and
        # the file agree; the lines say so truthfully.
        self.assertTrue(wait_until(lambda: any(
            "self-heal restored xkb, overlay-key, power-action, and 50 shortcuts" in l
            for l in host.stderr_lines), timeout=5), host.stderr_lines[-5:])
        return elapsed

    def test_the_lock_is_healed_when_the_program_is_killed(self):
        probe = Probe(self.x)
        actions = probe.actions()
        host, watcher = self.lock()
        self.assertEqual({switch for _, switch in probe.guarded().values()}, {0})
        started = time.monotonic()
        host.proc.send_signal(signal.SIGKILL)
        self.assert_healed_within(started, host)
        self.assertTrue(wait_until(lambda: s.process_gone(watcher), timeout=5))
        # The keys the lock took out of every keyboard came back from the record.
        self.assertEqual(probe.actions(), actions)

    def test_the_lock_is_healed_when_its_x_server_ends(self):
        own_x = XServer()
        self.addCleanup(own_x.close)
        host, watcher = self.lock(own_x)
        started = time.monotonic()
        own_x.xvfb.kill()
        self.assert_healed_within(started, host)
        self.assertTrue(wait_until(lambda: s.process_gone(watcher), timeout=5))

    def test_killing_the_watcher_keeps_the_lock_and_the_unlock_leaves_no_process(self):
        host, watcher = self.lock()
        os.kill(watcher, signal.SIGKILL)
        time.sleep(0.5)
        # The lock is still in force, its record still there.
        self.assertTrue(os.path.exists(self.home.state_file))
        self.assertNotEqual(s.list_schemas(self.home.env()), self.baseline)
        self.assertEqual(host.js("return await window.brixel.invoke('lock');"), "ok")
        host.js("await window.brixel.invoke('unlock'); return true;", timeout=60)
        self.assertTrue(given_back(host))  # the restore runs on after the answer
        self.assertEqual(s.list_schemas(self.home.env()), self.baseline)
        self.assertFalse(os.path.exists(self.home.state_file))
        # The killed watcher is reaped, and a new lock has a watcher of its own.
        self.assertEqual([c for c in proc_reader.children(host.proc.pid) if c[0] == watcher], [])
        host2_watchers = []
        self.assertEqual(host.js("return await window.brixel.invoke('lock');", timeout=60), "ok")
        self.assertTrue(wait_until(lambda: (host2_watchers.extend(watchers_of(host.proc.pid))
                                            or host2_watchers), timeout=10))
        host.js("await window.brixel.invoke('unlock'); return true;", timeout=60)
        self.assertTrue(given_back(host))
        self.assertTrue(wait_until(lambda: s.process_gone(host2_watchers[0]), timeout=5))
        self.assertEqual([c for c in proc_reader.children(host.proc.pid)
                          if b"--watch" in (proc_reader.read(c[0], "cmdline") or b"")], [])


class WatcherRulesTest(unittest.TestCase):
    """The watcher and the restoring command on their own, with a recovery file
    made by a real lock through the settings driver."""

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)
        self.addCleanup(s.end_processes_mentioning, self.home.root)
        self.home.live_inhibitor()
        self.env = self.home.env(DISPLAY=None)
        s.seed_user_values(self.env)
        self.baseline = s.list_schemas(self.env)

    def suspended_record(self):
        """Locks through the driver and kills it before it unlocks: the settings
        stay suspended and the file names a gone writer."""
        proc = s.LOCKER.start_locked(self.env)
        # Its own watcher would heal at once; this test plays the watcher itself.
        for child, _, _ in proc_reader.children(proc.pid):
            if b"--watch" in (proc_reader.read(child, "cmdline") or b""):
                os.kill(child, signal.SIGKILL)
        proc.kill()
        proc.wait()
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            stream.close()
        with open(self.home.state_file, encoding="utf-8") as f:
            return json.load(f)

    def test_a_crash_of_the_locking_process_is_healed(self):
        # A SIGSEGV sent to the application from outside is taken by WebKit's
        # JavaScriptCore, which handles SIGSEGV for its own use and carries on; the
        # same lock code in the driver dies of it as any crashed program does.
        for sig in (signal.SIGSEGV, signal.SIGABRT, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                proc = s.LOCKER.start_locked(self.env)
                self.assertNotEqual(s.list_schemas(self.env), self.baseline)
                started = time.monotonic()
                proc.send_signal(sig)
                proc.wait()
                healed = wait_until(lambda: not os.path.exists(self.home.state_file)
                                    and s.list_schemas(self.env) == self.baseline,
                                    timeout=ALLOWED_SECONDS, interval=0.02)
                print(f"\n  {sig.name}: healed after {time.monotonic() - started:.2f} s",
                      end=" ", flush=True)
                err = proc.stderr.read()
                for stream in (proc.stdin, proc.stdout, proc.stderr):
                    stream.close()
                self.assertEqual(proc.returncode, -sig)
                self.assertTrue(healed, err[-2000:])
                self.assertIn("self-heal restored xkb, overlay-key, power-action, and 50 shortcuts",
                              err)

    def test_a_live_writer_is_never_healed_under_its_feet(self):
        state = self.suspended_record()
        holder = subprocess.Popen([s.DRIVER, "hold"], env=self.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (holder.kill(), holder.wait(), holder.stdin.close(),
                                 holder.stdout.close()))
        self.assertEqual(holder.stdout.readline().strip(), "holding")
        state["pid"] = holder.pid
        with open(self.home.state_file, "w", encoding="utf-8") as f:
            json.dump(state, f)
        watcher = subprocess.Popen([BRIXEL, "--watch"], env=self.env, stdin=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        watcher.stdin.close()  # its socket closed: but the writer still runs
        time.sleep(1.0)
        self.assertIsNone(watcher.poll())
        self.assertTrue(os.path.exists(self.home.state_file))
        self.assertNotEqual(s.list_schemas(self.env), self.baseline)
        holder.kill()
        holder.wait()
        self.assertEqual(watcher.wait(ALLOWED_SECONDS), 0)
        err = watcher.stderr.read()
        watcher.stderr.close()
        self.assertIn("self-heal restored", err)
        self.assertEqual(s.list_schemas(self.env), self.baseline)
        self.assertFalse(os.path.exists(self.home.state_file))

    def test_told_to_leave_it_leaves_without_healing(self):
        self.suspended_record()
        watcher = subprocess.Popen([BRIXEL, "--watch"], env=self.env, stdin=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        watcher.stdin.write("q")
        watcher.stdin.close()
        self.assertEqual(watcher.wait(10), 0)
        self.assertEqual(watcher.stderr.read(), "")
        watcher.stderr.close()
        self.assertTrue(os.path.exists(self.home.state_file))

    def test_heals_started_together_heal_once(self):
        self.suspended_record()
        restores = [subprocess.Popen([BRIXEL, "--restore"], env=self.env, stderr=subprocess.PIPE,
                                     text=True) for _ in range(3)]
        watcher = subprocess.Popen([BRIXEL, "--watch"], env=self.env, stdin=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        watcher.stdin.close()
        lines = []
        for proc in restores + [watcher]:
            self.assertEqual(proc.wait(60), 0)
            lines += proc.stderr.read().splitlines()
            proc.stderr.close()
        self.assertEqual(sum("dirty exit detected" in l for l in lines), 1, lines)
        self.assertEqual(s.list_schemas(self.env), self.baseline)
        self.assertFalse(os.path.exists(self.home.state_file))


if __name__ == "__main__":
    unittest.main()
