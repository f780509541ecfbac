"""Hostile calls from the page through the real bridge of the real program (Xvfb,
openbox, keyfile gsettings, a live inhibitor stand-in): every call is answered or
rejected as the command table says, the program stays responsive, nothing runs
for a rejected call, and the desktop settings end as the user had them."""

import json
import os
import random
import unittest

from harness import desktop, given_back, start_host
from reliability_support import (TestHost, User, XServer, children, count_lines, differences,
                                 js_call, session_open, wait_until)

COMMANDS = ["lock", "unlock", "lock_info", "open_url", "open_accessibility_settings",
            "is_diag_mode", "set_menu_visible"]
NEAR_MISSES = ["", " ", "lock ", " lock", "Lock", "LOCK", "unlock\u0000", "lock\n", "lock\t",
               "is_diag_mode2", "is-diag-mode", "lock-info", "lockInfo", "lock_info ", "open-url",
               "openUrl", "open_URL",
               "set_menu_visible ", "setMenuVisible", "l\u043eck", "lock\u200b", "\u00e9",
               "__proto__", "constructor", "toString", "hasOwnProperty", "lock;unlock",
               "../lock", "lock\ud800", "\udc00", "x" * 100_000]
# A JS expression for each JSON type (and the shapes in between).
WRONG_VALUES = ["null", "0", "-1", "1.5", "1e308", "true", "false", "''", "'true'", "'false'",
                "'0'", "[]", "[true]", "['x']", "{}", "{value: true}", "{url: 'x'}"]
EXTRAS = ("{n: null, b: false, i: -7, f: 1e-300, s: 'x'.repeat(100000), a: [1, [2, [3]]], "
          "o: {visible: 'no', url: 5}, u: '\\ud800\\udfff\\udbff', deep: nested(5000), "
          "['\\ud800']: 1, __proto__x: {}}")

HELPERS = """
const nested = (n) => { let v = 0; for (let i = 0; i < n; i++) v = [v]; return v; };
const settle = (p) => p.then((value) => ({ok: true, value}),
                              (e) => ({ok: false, error: String(e && e.message)}));
"""

OPENER = """#!/bin/sh
printf '%s\\n' "$1" | head -c 200 >> "$HOME/opened"
echo >> "$HOME/opened"
"""


class BadInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x, cls.user = desktop(cls, User)
        cls.user.home.stand_in("xdg-open", OPENER)
        cls.host = start_host(cls, cls.user.env(cls.x.display))

    @classmethod
    def tearDownClass(cls):
        try:
            cls.host.js(js_call("unlock"), timeout=60)
            alive = cls.host.proc.poll() is None
        finally:
            cls.host.stop()
        settings = cls.user.settings_now()
        # Whatever the calls did, the user's settings are theirs again.
        assert alive, "the program did not survive the bad input"
        assert differences(cls.user.start, settings) == {}, differences(cls.user.start, settings)

    def js(self, body, timeout=60):
        return self.host.js(HELPERS + body, timeout=timeout)

    def opened(self):
        try:
            with open(os.path.join(self.user.home.root, "opened")) as f:
                return f.read().split("\n\n")[:-1]
        except FileNotFoundError:
            return []

    def assert_responsive(self):
        self.assertEqual(self.host.js("return await window.brixel.version();", timeout=20), "1.0.1")

    def assert_nothing_ran(self, lines_before, opened_before):
        self.assertEqual(self.host.brixel_lines()[lines_before:], [])
        self.assertEqual(self.opened(), opened_before)
        self.assertFalse(session_open(self.user.home))

    def test_unknown_and_near_miss_names_are_rejected_and_run_nothing(self):
        lines, opened = len(self.host.brixel_lines()), self.opened()
        answers = self.js(f"return await Promise.all({json.dumps(NEAR_MISSES)}"
                          ".map((name) => settle(window.brixel.invoke(name, {url: 'x', visible: true}))));")
        for name, answer in zip(NEAR_MISSES, answers):
            with self.subTest(name=name[:40]):
                self.assertFalse(answer["ok"], answer)
                self.assertIn("not found", answer["error"])
        self.assert_nothing_ran(lines, opened)
        self.assert_responsive()

    def test_every_argument_of_every_wrong_type_is_rejected(self):
        menu = self.host.window()["menu_visible"]
        lines, opened = len(self.host.brixel_lines()), self.opened()
        cases = [(cmd, arg, f"{{{arg}: {value}}}") for cmd, arg in
                 (("open_url", "url"), ("set_menu_visible", "visible")) for value in WRONG_VALUES
                 if not (arg == "url" and value.startswith("'"))
                 and not (arg == "visible" and value in ("true", "false"))]
        cases += [(cmd, "url" if cmd == "open_url" else "visible", "{}")
                  for cmd in ("open_url", "set_menu_visible")]
        # The arguments themselves of another type than an object: for every command.
        cases += [(cmd, None, value) for cmd in COMMANDS
                  for value in ("null", "5", "'x'", "[]", "[{url: 'x', visible: true}]", "true")]
        body = "return await Promise.all([" + ",".join(
            f"settle(window.brixel.invoke({json.dumps(c)}, {v}))" for c, _, v in cases) + "]);"
        for (cmd, arg, value), answer in zip(cases, self.js(body)):
            with self.subTest(command=cmd, args=value):
                self.assertFalse(answer["ok"], answer)
                self.assertIn(cmd, answer["error"])
                if arg:
                    self.assertIn(arg, answer["error"])
        self.assert_nothing_ran(lines, opened)
        self.assertEqual(self.host.window()["menu_visible"], menu)
        self.assert_responsive()

    def test_extra_members_huge_strings_and_deep_values_are_ignored(self):
        calls = [("open_accessibility_settings", "false"), ("is_diag_mode", "false"),
                 ("set_menu_visible", "null"), ("set_menu_visible", "null"), ("open_url", "null")]
        args = ["", "", "visible: false,", "visible: true,", "url: 'https://example.org/é',"]
        body = "return await Promise.all([" + ",".join(
            f"settle(window.brixel.invoke({json.dumps(c)}, Object.assign({{{a}}}, {EXTRAS})))"
            for (c, _), a in zip(calls, args)) + "]);"
        for (cmd, expected), answer in zip(calls, self.js(body)):
            with self.subTest(command=cmd):
                self.assertEqual(answer, {"ok": True, "value": json.loads(expected)})
        self.assertTrue(self.host.window()["menu_visible"])
        self.assertTrue(wait_until(lambda: "https://example.org/é" in self.opened()))

        # Strings far larger than any argument list: the opener cannot even start
        # (the kernel refuses), which the command ignores.
        huge = self.js("return await Promise.all(["
                       "settle(window.brixel.invoke('open_url', {url: 'h'.repeat(8 << 20)})),"
                       "settle(window.brixel.invoke('x'.repeat(4 << 20))),"
                       "settle(window.brixel.invoke('is_diag_mode', {['k'.repeat(1 << 20)]: 1}))]);")
        self.assertEqual(huge[0], {"ok": True, "value": None})
        self.assertFalse(huge[1]["ok"])
        self.assertEqual(huge[2], {"ok": True, "value": False})
        self.assert_responsive()

    def test_lone_surrogates_and_unanswerable_messages(self):
        answer = self.js("return await settle(window.brixel.invoke('open_url', "
                         "{url: 'a\\ud800b\\udc00', ['\\udbff']: '\\udfff'}));")
        self.assertEqual(answer, {"ok": True, "value": None})
        self.assertTrue(wait_until(lambda: "a\ufffdb\ufffd" in self.opened()))
        answer = self.js("return await settle(window.brixel.invoke('set_menu_visible\\ud800', {}));")
        self.assertFalse(answer["ok"])

        # Messages no page of ours sends, posted raw: no answer is possible (no
        # usable call id) or none is awaited, but the program lives on.
        grabs = count_lines(self.host, "X11 input grab active")
        self.js("""
          const post = (t) => window.webkit.messageHandlers.brixel.postMessage(t);
          for (const t of ["", "{", "null", "[]", "{\\"id\\":\\"1\\"}", "{\\"id\\":-1,\\"op\\":\\"version\\"}",
                           "{\\"id\\":1e400,\\"op\\":\\"version\\"}", "\\ud800", "[".repeat(1 << 20),
                           "{\\"id\\":900001,\\"op\\":\\"invoke\\",\\"command\\":\\"lock\\",\\"args\\":{\\"x\\":" +
                             "[".repeat(1000000) + "]".repeat(1000000) + "}}"]) post(t);
          post(12345); post({id: 900002, op: "version"}); post(null);
          return true;""")
        # The deep call was a lock: it ran, its extra argument ignored.
        self.assertTrue(wait_until(lambda: count_lines(self.host, "X11 input grab active") > grabs,
                                   timeout=60))
        self.assertEqual(self.js("return await settle(window.brixel.invoke('unlock'));"),
                         {"ok": True, "value": None})
        self.assertTrue(given_back(self.host))  # the restore runs on after the answer
        self.assertFalse(session_open(self.user.home))
        self.assert_responsive()

    def test_thousands_of_calls_in_a_burst_are_all_answered(self):
        answers = self.js("""
          const calls = [];
          for (let i = 0; i < 4000; i++) {
            switch (i % 5) {
              case 0: calls.push(settle(window.brixel.invoke("is_diag_mode"))); break;
              case 1: calls.push(settle(window.brixel.invoke("nope" + i))); break;
              case 2: calls.push(settle(window.brixel.invoke("set_menu_visible", {visible: i % 2 == 0})));
                      break;
              case 3: calls.push(settle(window.brixel.invoke("open_url", {url: i}))); break;
              case 4: calls.push(settle(window.brixel.version())); break;
            }
          }
          const all = await Promise.all(calls);
          return all.map((a) => a.ok ? JSON.stringify(a.value) : "rejected");""", timeout=120)
        expected = ["false", "rejected", "null", "rejected", '"1.0.1"'] * 800
        self.assertEqual(answers, expected)
        self.assert_responsive()

    def test_lock_and_unlock_interleaved_at_random(self):
        rng = random.Random(20261220)
        sequence = [rng.choice(["lock", "unlock", "is_diag_mode"]) for _ in range(16)]
        locked = False
        for batch in (sequence[:8], sequence[8:]):
            body = "return await Promise.all([" + ",".join(
                f"settle(window.brixel.invoke({json.dumps(c)}))" for c in batch) + "]);"
            answers = self.js(body, timeout=240)
            # The calls arrive in order, all at once: a lock is prepared on the settings
            # thread, a lock asked meanwhile waits for the same answer, and an unlock
            # before it is in force gives it up; a lock while one holds is in force.
            expected, pending = [], []
            for i, cmd in enumerate(batch):
                expected.append({"unlock": None, "is_diag_mode": False}.get(cmd, "ok"))
                if cmd == "lock" and not locked:
                    pending.append(i)
                elif cmd == "unlock" and pending:
                    for j in pending:
                        expected[j] = "no_permission"
                    pending = []
                elif cmd == "unlock":
                    locked = False
            locked = locked or bool(pending)
            for cmd, answer, wanted in zip(batch, answers, expected):
                with self.subTest(sequence=sequence, command=cmd):
                    self.assertEqual(answer, {"ok": True, "value": wanted})
            self.assertTrue(given_back(self.host))
            self.assertEqual(session_open(self.user.home), locked)
        self.assertEqual(self.js("return await settle(window.brixel.invoke('unlock'));"),
                         {"ok": True, "value": None})
        self.assertTrue(given_back(self.host))
        self.assertFalse(session_open(self.user.home))
        self.assertEqual(differences(self.user.start, self.user.settings_now()), {})
        # Every inhibitor that a lock started has been ended and reaped.
        self.assertTrue(wait_until(lambda: not any(c[1] == "systemd-inhibit" or c[1] == "python3"
                                                   for c in children(self.host.proc.pid))))
        self.assert_responsive()


if __name__ == "__main__":
    unittest.main()
