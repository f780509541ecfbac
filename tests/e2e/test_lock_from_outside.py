"""A lock asked for from outside the window, judged from outside: `brixel --lock`
with no Brixel running (it starts one and locks) and with one running (that one locks,
the command returns, no second window), a refused one (status 1 and its reason), the
time limit from the command line and from the `unlock-after` setting (still locked
a second before it, free after, every setting back), and keyboard only (the keyboard
held, nothing typed heard, the pointer free and visible). Then, in the test host, what
the page hears meanwhile: the time left, the keys and clicks held back, the lock's
options in `lock_info`, and the options commands against the real settings store.
The real program under Xvfb with openbox, keyfile gsettings and a session bus."""

import json
import os
import subprocess
import time
import unittest

from harness import BRIXEL, Program, TestHost
from lock_helpers import Probe
from reliability_support import User, XServer, count_lines, differences, js_call, wait_until
from test_lifecycle import SessionBus, brixel_windows

HELD = "ALREADY_GRABBED"
FREE = "SUCCESS"
GRAB_LINE = "X11 input grab active"
LIMIT_LINE = "[Brixel] time limit reached, emitting auto-unlock"
RESTORED_LINE = "[Brixel] restored power-button-action="
REFUSED_LINE = "[Brixel] lock refused: another program holds the keyboard or the pointer"


class Desktop:
    """One X server, one user with settings of their own and a session bus."""

    def __init__(self, case):
        self.x = XServer()
        case.addClassCleanup(self.x.close)
        self.user = User()
        case.addClassCleanup(self.user.close)
        self.bus = SessionBus()
        case.addClassCleanup(self.bus.close)
        self.env = self.user.env(self.x.display, DBUS_SESSION_BUS_ADDRESS=self.bus.address)
        self.probe = Probe(self.x)

    def brixel(self, *args):
        return subprocess.run([BRIXEL, *args], env=self.env, capture_output=True, text=True, timeout=60)

    def set_option(self, key, value):
        subprocess.run(["gsettings", "set", "com.brixel.app", key, value], env=self.env, check=True)


class LockFromOutsideTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Desktop(cls)

    def wait_grab_line(self, program, grabs_before):
        self.assertTrue(wait_until(lambda: count_lines(program, GRAB_LINE) > grabs_before, timeout=60),
                        program.stderr_lines[-20:])

    def assert_ends_by_itself(self, program, seconds, locked_at):
        """Held for at least `seconds` - 1 after `locked_at` (a time at or after the
        lock began), then free with every setting back, after the time limit's line."""
        restores = count_lines(program, RESTORED_LINE)
        last_held = None
        deadline = time.time() + seconds + 30
        while time.time() < deadline:
            grabs = self.d.probe.try_grab()
            if grabs["MASTER_KEYBOARD"] != HELD:
                break
            last_held = time.time()
        self.assertIsNotNone(last_held, "never seen locked")
        self.assertEqual(self.d.probe.try_grab()["MASTER_KEYBOARD"], FREE, "still locked long after the limit")
        self.assertGreaterEqual(last_held - locked_at, seconds - 1, "ended before its time")
        self.assertTrue(wait_until(lambda: count_lines(program, RESTORED_LINE) > restores, timeout=30))
        lines = program.brixel_lines()
        self.assertIn(LIMIT_LINE, lines)
        self.assertLess(max(i for i, l in enumerate(lines) if l == LIMIT_LINE),
                        max(i for i, l in enumerate(lines) if l.startswith(RESTORED_LINE)))
        self.assertEqual(differences(self.d.user.start, self.d.user.settings_now()), {})

    def test_cold_warm_refused_timed_and_keyboard_only(self):
        d = self.d
        # Cold: this start is the Brixel, and it locks with no one pressing anything.
        first = Program([BRIXEL, "--lock", "--unlock-after=6"], d.env)
        self.addCleanup(first.proc.stderr.close)
        self.addCleanup(first.proc.stdout.close)
        self.addCleanup(first.stop)
        self.wait_grab_line(first, 0)
        locked_at = time.time()
        self.assertEqual(len(brixel_windows(d.x)), 1)
        self.assert_ends_by_itself(first, 6, locked_at)

        # Warm, with the time limit from the setting: the running Brixel locks, the
        # command returns once it has, and no second window opens.
        d.set_option("unlock-after", "6")
        grabs = count_lines(first, GRAB_LINE)
        warm = d.brixel("--lock")
        locked_at = time.time()
        self.assertEqual((warm.returncode, warm.stdout, warm.stderr), (0, "", ""))
        self.assertEqual(count_lines(first, GRAB_LINE), grabs + 1)
        self.assertEqual(d.probe.try_grab(), {"MASTER_POINTER": HELD, "MASTER_KEYBOARD": HELD})
        self.assertEqual(len(brixel_windows(d.x)), 1)
        # A lock in force answers a second --lock at once, as locked.
        again = d.brixel("--lock")
        self.assertEqual((again.returncode, again.stderr), (0, ""))
        self.assert_ends_by_itself(first, 6, locked_at)
        d.set_option("unlock-after", "0")

        # Refused: another client holds the devices. The reason, status 1, nothing changed.
        with d.probe.hold("both"):
            refused = d.brixel("--lock")
        self.assertEqual((refused.returncode, refused.stdout, refused.stderr), (1, "", REFUSED_LINE + "\n"))
        self.assertEqual(differences(d.user.start, d.user.settings_now()), {})

        # Keyboard only: every keyboard held and nothing typed heard, the pointer free
        # and visible; the time limit still ends it.
        with d.probe.listen() as listener:
            keyboard_only = d.brixel("--lock", "--keyboard-only", "--unlock-after", "4")
            locked_at = time.time()
            self.assertEqual((keyboard_only.returncode, keyboard_only.stderr), (0, ""))
            self.assertEqual(d.probe.try_grab(), {"MASTER_POINTER": FREE, "MASTER_KEYBOARD": HELD})
            self.assertGreater(d.probe.cursor()[2], 0)
            d.x.run("xdotool", "key", "a", "b", "Return", check=True)
            self.assertIn("[Brixel] X11 keyboard grab active, pointer left free (xi2 master devices=[3])",
                          first.brixel_lines())
            self.assert_ends_by_itself(first, 4, locked_at)
            self.assertEqual(listener.keys_heard(), [])
        self.assertIsNone(first.proc.poll())


# What the page hears while a lock asked for from outside is in force.
PAGE_LISTENERS = """
  window.__heard = [];
  for (const name of ["time-left", "held-back", "auto-unlock"]) {
    await window.brixel.listen(name, (e) => window.__heard.push([e.event, e.payload]));
  }
  await window.brixel.listen("lock-requested", async () => {
    window.__heard.push(["lock-requested", null]);
    window.__heard.push(["lock", await window.brixel.invoke("lock")]);
    window.__heard.push(["info", await window.brixel.invoke("lock_info")]);
  });
  await window.brixel.listen("auto-unlock", () => window.brixel.invoke("unlock"));
"""


class PageHearsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Desktop(cls)
        cls.host = TestHost(cls.d.env)
        cls.addClassCleanup(cls.host.stop)

    def heard(self):
        return self.host.js("return window.__heard;")

    def test_time_left_held_back_and_options(self):
        d, host = self.d, self.host
        # The options commands write the real store, as gsettings reads it.
        self.assertEqual(host.js(js_call("set_option", {"name": "screen", "value": "black"})),
                         {"ok": True, "value": None})
        self.assertEqual(host.js(js_call("set_option", {"name": "lock-pointer", "value": True})),
                         {"ok": True, "value": None})
        for bad in ({"name": "screen", "value": "grey"}, {"name": "unlock-after", "value": -1},
                    {"name": "unlock-after", "value": "6"}, {"name": "volume", "value": 1}):
            with self.subTest(bad=bad):
                self.assertFalse(host.js(js_call("set_option", bad))["ok"])
        self.assertEqual(d.user.home.gsettings("get", "com.brixel.app", "screen"), "'black'")
        d.set_option("unlock-after", "9")
        options = host.js(js_call("get_options"))["value"]
        self.assertEqual({k: options[k] for k in ("unlock_after", "lock_pointer", "screen")},
                         {"unlock_after": 9, "lock_pointer": True, "screen": "black"})

        host.js(PAGE_LISTENERS)
        out = d.brixel("--lock", "--unlock-after=3")
        self.assertEqual((out.returncode, out.stderr), (0, ""))
        # Keys and clicks held back are counted, never named.
        d.x.run("xdotool", "key", "a", "b", "c", check=True)
        d.x.run("xdotool", "click", "3", check=True)
        self.assertTrue(wait_until(lambda: ["auto-unlock", None] in self.heard(), timeout=30))
        heard = self.heard()
        [info] = [value for event, value in heard if event == "info"]
        self.assertEqual({k: info[k] for k in ("unlock_after", "lock_pointer", "screen")},
                         {"unlock_after": 3, "lock_pointer": True, "screen": "black"})
        self.assertEqual(heard[0], ["lock-requested", None])
        self.assertIn(["lock", "ok"], heard)
        left = [value["seconds"] for event, value in heard if event == "time-left"]
        self.assertEqual(left, [3, 2, 1])
        counts = [value for event, value in heard if event == "held-back"]
        self.assertTrue(counts, heard)
        self.assertEqual(counts[-1], {"keys": 3, "clicks": 1})
        self.assertTrue(all(set(c) == {"keys", "clicks"} for c in counts))
        self.assertEqual(len(counts), len({json.dumps(c) for c in counts}), "told without a change")
        self.assertTrue(wait_until(lambda: not os.path.exists(d.user.home.state_file), timeout=30))
        self.assertEqual(differences(d.user.start, d.user.settings_now()), {})


if __name__ == "__main__":
    unittest.main()
