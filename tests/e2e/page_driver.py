"""Drives the page inside the real program (the test host) with a scriptable stand-in
for the native bridge (page_stub.js), real X input from xdotool and real focus
changes through the window manager."""

import json
import os
import struct
import subprocess
import time
import unittest

from harness import TestHost, desktop, wait_until

STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page_stub.js")

# The window operations and the menu bar act on the real window unless a test
# scripts their answers.
REAL_WINDOW = ["fullscreen", "center", "set_menu_visible"]

# One description of what the screen shows, read from the DOM.
SNAPSHOT_JS = """
  const q = (s) => document.querySelector(s);
  const texts = (s) => [...document.querySelectorAll(s)].map((e) => e.textContent);
  const container = q("#root > .container");
  let screen = "none";
  if (q(".exit-hint")) screen = "locked";
  else if (q(".permission-msg")) screen = "needs-permission";
  else if (texts(".cta-button").includes("Lock Keyboard and Mouse")) screen = "idle";
  const fill = q(".exit-hint .fill");
  return {
    screen,
    container: container ? container.className : null,
    title: texts(".title"),
    checklist: texts(".checklist-item"),
    buttons: texts(".container > .cta-button"),
    help: !!q(".help-overlay"),
    about: !!q(".about-overlay"),
    version: q(".about-version") ? q(".about-version").textContent : null,
    pills: [...document.querySelectorAll(".diag-pill")].map((e) => [e.className, e.textContent]),
    fill: fill ? fill.style.width : null,
  };
"""


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


class Page:
    """The test host showing the page over the stub bridge."""

    def __init__(self, x, home, stub=True, **env):
        self.x = x
        self.stub = stub
        if stub:
            env["BRIXEL_TEST_STUB_BRIDGE"] = STUB
        self.host = TestHost(home.env(x.display, **env))
        try:
            found = wait_until(lambda: self._find_window(), 20)
            if not found:
                raise RuntimeError("the Brixel window did not appear")
            self.wid = found
            self.wait_ready()
        except BaseException:
            self.close()
            raise

    def _find_window(self):
        out = self.x.run("xdotool", "search", "--onlyvisible", "--name", "^Brixel$").stdout.split()
        return out[0] if out else None

    def close(self):
        self.host.stop()

    # -- page state --------------------------------------------------------

    def js(self, body):
        return self.host.js(body)

    def wait_ready(self, timeout=20):
        """The page has run its whole load sequence (the diagnostic query answered)."""
        def ready():
            try:
                return self.js("""
                  if (!document.querySelector('.container')) return false;
                  if (%s && !window.__calls?.some((c) => c.label === 'is_diag_mode')) return false;
                  await new Promise((r) => setTimeout(r, %d));
                  return true;""" % ("true" if self.stub else "false", 50 if self.stub else 500))
            except (RuntimeError, TimeoutError):
                return False
        if not wait_until(ready, timeout, 0.1):
            raise RuntimeError("the page did not finish loading")

    def reload(self, answers=None, forward=REAL_WINDOW, help_seen=True):
        """Reloads the page with the bridge's answers preset; help_seen None clears it."""
        preset = json.dumps({"answers": answers or {}, "forward": list(forward)})
        seen = "localStorage.removeItem('help-seen');" if help_seen is None else (
            f"localStorage.setItem('help-seen', {json.dumps(help_seen)});" if help_seen is not True
            else "localStorage.setItem('help-seen', '1');")
        self.js(f"sessionStorage.setItem('brixel-stub', {json.dumps(preset)}); {seen}"
                "setTimeout(() => location.reload(), 0);")
        time.sleep(0.2)
        self.wait_ready()

    def answer(self, **answers):
        """Scripts the answers of later calls (see page_stub.js)."""
        self.js(f"Object.assign(window.__answers, {json.dumps(answers)});")

    def snapshot(self):
        return self.js(SNAPSHOT_JS)

    def calls(self, since=0):
        return self.js(f"return window.__calls.slice({since}).map((c) => c.label);")

    def call_count(self):
        return self.js("return window.__calls.length;")

    def wait_calls(self, expected, since=0, timeout=10):
        """Waits until the calls made since `since` are exactly `expected`."""
        wait_until(lambda: len(self.calls(since)) >= len(expected), timeout)
        time.sleep(0.2)  # nothing more may follow
        return self.calls(since)

    def fire(self, event, payload=None):
        self.js(f"window.__stub.fire({json.dumps(event)}, {json.dumps(payload)});")

    def native_fullscreen(self, on):
        """Asks the real window directly, past the stub (its answer is dropped)."""
        self.js("window.webkit.messageHandlers.brixel.postMessage("
                f"JSON.stringify({{id: 9000000, op: 'fullscreen', on: {json.dumps(on)}}}));")

    def restore_window(self):
        """Back to the idle window past the stub, whatever a test left: out of full
        screen, menu bar shown."""
        self.native_fullscreen(False)
        self.js("window.webkit.messageHandlers.brixel.postMessage(JSON.stringify({id: 9000001, "
                "op: 'invoke', command: 'set_menu_visible', args: {visible: true}}));")
        return self.wait_fullscreen(False)

    def window(self):
        return self.host.window()

    # -- real input -----------------------------------------------------------

    def point(self, selector, fx=0.5, fy=0.5):
        """Window-relative X coordinates of a point of an element (fractions of its box)."""
        rect = self.js(f"""
          const r = document.querySelector({json.dumps(selector)}).getBoundingClientRect();
          return [r.left + r.width * {fx}, r.top + r.height * {fy}, innerWidth];""")
        w = self.window()
        menu = w["height"] - w["view_height"]  # the menu bar sits above the web view
        zoom = w["view_width"] / rect[2]  # large text zooms the page: CSS pixels grow
        return int(rect[0] * zoom), int(rect[1] * zoom + menu)

    def xdo(self, *args):
        out = self.x.run("xdotool", *args)
        if out.returncode != 0:
            raise RuntimeError(f"xdotool {args}: {out.stderr}")

    def move_to(self, selector, fx=0.5, fy=0.5):
        x, y = self.point(selector, fx, fy)
        self.xdo("mousemove", "--window", self.wid, str(x), str(y))
        time.sleep(0.1)

    def click(self, selector, button=1, fx=0.5, fy=0.5):
        self.move_to(selector, fx, fy)
        self.xdo("click", str(button))

    def hold(self, selector, seconds, button=1, fx=0.5, fy=0.5):
        """Presses on the element, holds for `seconds`, releases."""
        self.move_to(selector, fx, fy)
        # One xdotool for both: no process start-up stretches the press.
        self.xdo("mousedown", str(button), "sleep", str(seconds), "mouseup", str(button))

    def key(self, *names):
        self.xdo("key", *names)  # to the focused window, as a user types

    def activate(self):
        self.xdo("windowactivate", "--sync", self.wid)

    def wait_fullscreen(self, on, timeout=10):
        return wait_until(lambda: self.window()["fullscreen"] == on, timeout)

    def screenshot(self, path):
        self.x.run("import", "-window", self.wid, path, check=True)
        return png_size(path)


class OtherWindow:
    """A second application window that can take the focus away from Brixel."""

    def __init__(self, x):
        self.x = x
        self.proc = subprocess.Popen(["xlogo", "-geometry", "120x120+0+0", "-name", "other-window"],
                                     env={**os.environ, "DISPLAY": x.display},
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wid = wait_until(lambda: (x.run("xdotool", "search", "--onlyvisible", "--classname",
                                             "other-window").stdout.split() or [None])[0], 30)
        if not self.wid:
            self.close()
            raise RuntimeError("the other window did not appear")

    def activate(self):
        self.x.run("xdotool", "windowactivate", "--sync", self.wid)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class PageFixture(unittest.TestCase):
    """One X server, home and page over the stub bridge for a whole test class, with
    another window to take the focus away."""

    @classmethod
    def setUpClass(cls):
        # Each part is stopped again even when a later one fails to start.
        cls.x, cls.home = desktop(cls)
        cls.page = Page(cls.x, cls.home)
        cls.addClassCleanup(cls.page.close)
        cls.other = OtherWindow(cls.x)
        cls.addClassCleanup(cls.other.close)
