"""The page's bridge and its commands, through the real program under Xvfb."""

import os
import subprocess
import time
import unittest

from harness import BRIXEL, Home, Program, TestHost, XServer, desktop_with_host, wait_until


def call(name, args=None):
    """JS body: invoke a command and report its answer or rejection."""
    import json
    args_js = "undefined" if args is None else json.dumps(args)
    return (f"try {{ return {{ok: true, value: await window.brixel.invoke({json.dumps(name)}, {args_js})}}; }}"
            f" catch (e) {{ return {{ok: false, error: String(e.message)}}; }}")


# lock_info with no lock and the app's settings at their defaults.
IDLE_INFO = {"refusal": None, "settings": False, "exit_code": None, "giving_back": False, "unlock_after": 0,
             "lock_pointer": True, "screen": "page"}


class BridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x, cls.home, cls.host = desktop_with_host(cls, BRIXEL_DIAG="1")

    def test_commands_answer_or_reject_as_specified(self):
        cases = [
            ("is_diag_mode", None, {"ok": True, "value": True}),
            ("open_accessibility_settings", None, {"ok": True, "value": False}),
            ("lock_info", None, {"ok": True, "value": IDLE_INFO}),
            ("lock_info", {"extra": 1}, {"ok": True, "value": IDLE_INFO}),
            ("unlock", None, {"ok": True, "value": None}),
            ("set_menu_visible", {"visible": True}, {"ok": True, "value": None}),
            ("set_menu_visible", {"visible": True, "extra": [1]}, {"ok": True, "value": None}),
            ("open_url", {"url": ""}, {"ok": True, "value": None}),
        ]
        for name, args, expected in cases:
            with self.subTest(name=name, args=args):
                self.assertEqual(self.host.js(call(name, args)), expected)

        rejected = [
            ("nope", None, "nope"),
            ("LOCK", None, "LOCK"),
            ("open_url", {}, "url"),
            ("open_url", {"url": None}, "url"),
            ("open_url", {"url": 3}, "url"),
            ("set_menu_visible", {"visible": "false"}, "visible"),
            ("set_menu_visible", {}, "visible"),
        ]
        for name, args, named in rejected:
            with self.subTest(name=name, args=args):
                answer = self.host.js(call(name, args))
                self.assertFalse(answer["ok"])
                self.assertIn(named, answer["error"])

    def test_lock_answers_a_string(self):
        answer = self.host.js(call("lock"))
        self.assertTrue(answer["ok"])
        self.assertIn(answer["value"], ("ok", "no_permission"))
        self.host.js(call("unlock"))

    def test_menu_bar_hidden_and_shown(self):
        self.host.js(call("set_menu_visible", {"visible": False}))
        self.assertFalse(self.host.window()["menu_visible"])
        self.host.js(call("set_menu_visible", {"visible": False}))
        self.assertFalse(self.host.window()["menu_visible"])
        self.host.js(call("set_menu_visible", {"visible": True}))
        self.assertTrue(self.host.window()["menu_visible"])

    def test_version_and_window_operations(self):
        self.assertEqual(self.host.js("return await window.brixel.version();"), "1.0.1")
        start = self.host.window()
        self.assertEqual((start["width"], start["height"]), (400, 460))
        self.assertTrue(start["uri"].startswith("brixel://localhost/"))

        self.host.js("await window.brixel.setFullscreen(true);")
        # The state flag can come a frame before the new size on a busy machine.
        full = wait_until(lambda: (w := self.host.window())["fullscreen"] and w["width"] == 1280 and w)
        self.assertTrue(full, f"window did not go full screen: {self.host.window()}")
        self.assertEqual((full["width"], full["height"]), (1280, 800))

        self.host.js("await window.brixel.setFullscreen(false);")
        back = wait_until(lambda: (w := self.host.window()) and not w["fullscreen"] and w["width"] == 400 and w)
        self.assertTrue(back, "window did not leave full screen")
        self.assertEqual((back["width"], back["height"]), (400, 460))

        self.host.js("await window.brixel.center();")
        centred = wait_until(lambda: (w := self.host.window()) and abs(w["x"] + 200 - 640) <= 30 and w)
        self.assertTrue(centred, f"window not centred: {self.host.window()}")

    def test_malformed_bridge_messages_are_rejected_not_fatal(self):
        body = """
          const post = (m) => window.webkit.messageHandlers.brixel.postMessage(m);
          post("not json"); post("{}"); post('{"id": -1, "op": "version"}'); post(42);
          post('{"id": 1.5, "op": "invoke"}'); post('[1,2]');
          let bad = [];
          for (const op of ["invoke", "fullscreen", "bogus"]) {
            try { await new Promise((res, rej) => {
              const id = 900000 + bad.length;
              const orig = window.__brixelNative;
              post(JSON.stringify({id, op, command: 7, on: "yes"}));
              setTimeout(res, 200);
            }); } catch (e) { bad.push(String(e)); }
          }
          return await window.brixel.version();
        """
        self.assertEqual(self.host.js(body), "1.0.1")
        self.assertIsNone(self.host.proc.poll())

    def test_events_from_another_thread_reach_listeners(self):
        self.host.js("""
          window.__seen = [];
          window.__stop = await window.brixel.listen("hook-key", (e) => window.__seen.push(e.payload));
        """)
        self.host.emit_from_thread("hook-key", {"vk": 38, "down": True})
        self.host.emit_from_thread("other", 1)
        seen = wait_until(lambda: self.host.js("return window.__seen;"))
        self.assertEqual(seen, [{"vk": 38, "down": True}])
        self.assertEqual(self.host.js("return JSON.stringify(window.__seen[0]);"), '{"vk":38,"down":true}')
        self.host.js("window.__stop();")
        self.host.emit_from_thread("hook-key", {"vk": 1, "down": False})
        time.sleep(0.3)
        self.assertEqual(len(self.host.js("return window.__seen;")), 1)

    def test_other_origins_are_refused(self):
        self.host.js("window.location.href = 'https://example.com/'; ")
        time.sleep(0.5)
        self.assertTrue(self.host.window()["uri"].startswith("brixel://localhost/"))
        opened = self.host.js("return window.open('brixel://localhost/') === null;")
        self.assertTrue(opened)


class PageSchemeTest(unittest.TestCase):
    """Requests on the page's scheme, answered from the compiled-in table."""

    def test_fallbacks_serve_the_document_and_log_only_at_debug_level(self):
        fetch = """
          const out = [];
          for (const path of ["/", "/index", "/assets/nothing.css", "/assets/nothing.js",
                              "/nothing/"]) {
            const r = await fetch(path);
            out.push([path, r.status, r.headers.get("content-type"), (await r.text()).includes('id="root"')]);
          }
          return out;"""
        for debug in (None, "Brixel"):
            with self.subTest(G_MESSAGES_DEBUG=debug):
                x, home = XServer(), Home()
                host = TestHost(home.env(x.display, G_MESSAGES_DEBUG=debug))
                try:
                    answers = host.js(fetch)
                    for path, status, ctype, is_document in answers:
                        self.assertEqual((status, ctype, is_document), (200, "text/html", True), path)
                    expected = ["Asset `index` not found; fallback to index.html",
                                "Asset `assets/nothing.css` not found; fallback to index.html",
                                "Asset `assets/nothing.js` not found; fallback to index.html",
                                "Asset `nothing` not found; fallback to index.html"]
                    if debug:
                        for text in expected:  # standard error is read on its own thread
                            self.assertTrue(host.wait_for_line(text), text)
                    else:
                        time.sleep(0.5)
                        self.assertEqual([l for l in host.stderr_lines if "fallback to" in l], [])
                finally:
                    host.stop()
                    home.close()
                    x.close()


class RealProgramTest(unittest.TestCase):
    def test_shows_the_page_and_writes_nothing_on_stdout(self):
        x = XServer()
        home = Home()
        try:
            app = Program([BRIXEL], home.env(x.display))
            found = wait_until(lambda: "Brixel" in x.run("xdotool", "search", "--name", "^Brixel$", "getwindowname").stdout, 20)
            self.assertTrue(found)
            time.sleep(2)
            self.assertIsNone(app.proc.poll())
            app.stop()
            self.assertEqual(list(app.stdout_lines.queue), [None])
        finally:
            home.close()
            x.close()


if __name__ == "__main__":
    unittest.main()
