"""What a screen reader is told about the page: the real program's accessible tree,
read over AT-SPI from a private session bus, in each state. The overlays are modal
dialogs named by their titles, with nothing of what lies behind them; the locked
checklist is a list of four items; the Fn Lock hint holds a link; the focus starts
on the screen's button and no focus stop is unnamed; the exit box is a progress bar
whose value follows the long press."""

import json
import os
import signal
import subprocess
import time
import unittest

from harness import Home, XServer, wait_until
from page_driver import Page

TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "a11y_tree.py")
SYSTEM_PYTHON = "/usr/bin/python3"  # the one with the AT-SPI bindings
CHECKLIST = ["Keyboard disabled", "Cursor hidden", "Clicking disabled", "Long-press power button still works"]
STEPS = ["Press the button to start.", "Clean your keyboard, trackpad, and screen.",
         "To stop, hold down any mouse button for two seconds, or type the letters shown on the screen."]


class SessionBus:
    """A session bus of our own; the accessibility bus it starts on demand goes with it."""

    def __init__(self, env):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, start_new_session=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            self.close()
            raise RuntimeError("dbus-daemon did not start")

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait(10)
        self.proc.stdout.close()


def shape(node):
    """(role, name, children) with the text leaves WebKit adds inside items left out."""
    kids = [shape(c) for c in node["children"] if c["role"] != "text" or c["name"]]
    return (node["role"], node["name"], kids)


def find(node, role, name=None):
    if node[0] == role and (name is None or node[1] == name):
        return node
    for child in node[2]:
        found = find(child, role, name)
        if found:
            return found
    return None


def nodes(node, keep):
    """Every node of a raw tree for which keep(node) holds, in document order."""
    found = [node] if keep(node) else []
    for child in node["children"]:
        found += nodes(child, keep)
    return found


def focused(doc):
    """The focused controls (the document itself counts as focused while it holds one)."""
    return [(n["role"], n["name"]) for n in nodes(doc, lambda n: n["focused"] and n["role"] != "document web")]


def progress_bars(doc):
    return [(n["name"], n["value"]) for n in nodes(doc, lambda n: n["role"] == "progress bar")]


class ScreenReaderTest(unittest.TestCase):
    def setUp(self):
        self.x = XServer()
        self.addCleanup(self.x.close)
        self.home = Home()
        self.addCleanup(self.home.close)
        self.bus = SessionBus(self.home.env())
        self.addCleanup(self.bus.close)
        self.page = Page(self.x, self.home, NO_AT_BRIDGE=None, DBUS_SESSION_BUS_ADDRESS=self.bus.address)
        self.addCleanup(self.page.close)

    def document(self, raw=False):
        """The page's accessible tree as shape() gives it (as read, with raw), or None."""
        out = subprocess.run([SYSTEM_PYTHON, TREE, str(self.page.host.proc.pid)], capture_output=True,
                             text=True, timeout=60,
                             env={**self.home.env(self.x.display), "DBUS_SESSION_BUS_ADDRESS": self.bus.address})
        if out.returncode != 0 or out.stdout.strip() == "null":
            return None
        app = json.loads(out.stdout)
        if raw:
            return next(iter(nodes(app, lambda n: n["role"] == "document web")), None)
        return find(shape(app), "document web")

    def told(self, check, timeout=20, raw=False):
        """Waits until check(document) holds; returns the last document read."""
        seen = []

        def holds():
            seen[:] = [self.document(raw)]
            return seen[0] is not None and check(seen[0])

        wait_until(holds, timeout, 0.3)
        return seen[0]

    def test_each_state_as_a_screen_reader_reads_it(self):
        # First run: only the help dialog, named by its title.
        help_dialog = ("dialog", "How to Use", [
            ("heading", "How to Use", []),
            ("list", "", [("list item", step, []) for step in STEPS]),
            ("push button", "Got It", []),
        ])
        doc = self.told(lambda d: d[2] == [help_dialog])
        self.assertEqual(doc[2], [help_dialog])

        # Idle: the title, the button and the hint with its link.
        self.page.click(".help-dialog .cta-button")
        doc = self.told(lambda d: find(d, "link", "Fn Lock") is not None)
        self.assertIsNone(find(doc, "dialog"))
        self.assertEqual(find(doc, "heading")[1], "Brixel")
        self.assertIsNotNone(find(doc, "push button", "Lock Keyboard and Mouse"))
        self.assertIsNotNone(find(doc, "link", "Fn Lock"))
        # The focus went to the screen's button; every stop has a name to read.
        raw = self.told(lambda d: focused(d) == [("push button", "Lock Keyboard and Mouse")], raw=True)
        self.assertEqual(focused(raw), [("push button", "Lock Keyboard and Mouse")])
        stops = nodes(raw, lambda n: n["focusable"] and n["role"] != "document web")
        self.assertEqual([(n["role"], n["name"]) for n in stops if not n["name"]], [])
        self.assertIn(("link", "Fn Lock"), [(n["role"], n["name"]) for n in stops])

        # About: only its dialog, named "Brixel".
        self.page.fire("show-about")
        doc = self.told(lambda d: find(d, "dialog") is not None)
        self.assertEqual([(role, name) for role, name, _ in doc[2]], [("dialog", "Brixel")])
        self.page.key("Escape")
        self.told(lambda d: find(d, "dialog") is None)

        # Locked: the checklist is a list of its four items.
        self.page.reload(forward=[])
        self.page.activate()
        self.page.click(".container > .cta-button")
        self.assertTrue(wait_until(lambda: self.page.snapshot()["screen"] == "locked"))
        checklist = ("list", "", [("list item", text, []) for text in CHECKLIST])
        doc = self.told(lambda d: find(d, "list") == checklist)
        self.assertEqual(find(doc, "list"), checklist)

        # The exit box is a progress bar named by its label, at 0 until a press fills it.
        raw = self.told(lambda d: progress_bars(d) == [("Long Press To Exit", 0.0)], raw=True)
        self.assertEqual(progress_bars(raw), [("Long Press To Exit", 0.0)])
        # It holds the focus; the code is spelled out; typed progress and a wrong letter
        # reach the status line.
        self.assertEqual(focused(raw), [("progress bar", "Long Press To Exit")])
        self.assertTrue(nodes(raw, lambda n: n["name"] == "k a p s e t u m"))
        for typed, said in [(1, "1 of 8 letters typed."),
                            (0, "Wrong letter, so the count began again: 0 of 8 letters typed.")]:
            self.page.fire("exit-code", {"typed": typed})
            raw = self.told(lambda d: [n["text"] for n in nodes(d, lambda n: n["role"] == "status bar")] == [said],
                            raw=True)
            self.assertEqual([n["text"] for n in nodes(raw, lambda n: n["role"] == "status bar")], [said])
        self.page.move_to(".exit-hint")
        self.page.xdo("mousedown", "1")
        try:
            # The page's clock stops half way, so the value read is the one drawn.
            self.assertTrue(wait_until(lambda: float(self.page.snapshot()["fill"].rstrip("%")) >= 40, 5, 0.02))
            self.page.js("const now = performance.now(); performance.now = () => now;")
            # A frame already under way may still draw from the clock it read before.
            read = lambda: self.page.js(
                "return Number(document.querySelector('.exit-hint').getAttribute('aria-valuenow'));")
            value, previous = read(), None
            deadline = time.time() + 5
            while value != previous and time.time() < deadline:
                time.sleep(0.1)
                previous, value = value, read()
            self.assertGreater(value, 30)
            raw = self.told(lambda d: progress_bars(d) == [("Long Press To Exit", float(value))], raw=True)
            self.assertEqual(progress_bars(raw), [("Long Press To Exit", float(value))])
        finally:
            self.page.xdo("mouseup", "1")
        raw = self.told(lambda d: progress_bars(d) == [("Long Press To Exit", 0.0)], raw=True)
        self.assertEqual(progress_bars(raw), [("Long Press To Exit", 0.0)])


if __name__ == "__main__":
    unittest.main()
