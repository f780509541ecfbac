"""Helpers for the menu and link tests: a recording stand-in for "xdg-open", the
program's child processes as /proc shows them, and driving the window by keyboard."""

import os
import re
import time

from harness import BUILD_DIR, children, wait_until

# Records its argument count and arguments, NUL-separated, in one file per run
# (written aside and renamed, so a reader never sees half a record). While the file
# "hold-openers" exists in HOME it stays alive, so a test can see it running.
OPENER_SCRIPT = r"""#!/bin/sh
dir="$HOME/opened"
mkdir -p "$dir"
printf '%s\0' "$#" "$@" > "$dir/.$$" && mv "$dir/.$$" "$dir/$$"
n=0
while [ -e "$HOME/hold-openers" ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done
"""


def support_url():
    """The support address the build was configured with."""
    with open(os.path.join(BUILD_DIR, "generated", "build_config.h")) as f:
        return re.search(r'kSupportUrl = "([^"]*)"', f.read()).group(1)


class RecordingOpener:
    """The stand-in "xdg-open" on the home's PATH and what it was started with."""

    def __init__(self, home):
        self.home = home
        self.dir = os.path.join(home.root, "opened")
        self.hold_file = os.path.join(home.root, "hold-openers")
        home.stand_in("xdg-open", OPENER_SCRIPT)

    def runs(self):
        """The argument lists of every run so far, in no particular order."""
        if not os.path.isdir(self.dir):
            return []
        found = []
        for name in os.listdir(self.dir):
            if name.startswith("."):
                continue
            with open(os.path.join(self.dir, name), "rb") as f:
                fields = f.read().split(b"\0")[:-1]
            count, args = int(fields[0]), [a.decode("utf-8", "surrogateescape") for a in fields[1:]]
            assert count == len(args), (count, args)
            found.append(args)
        return sorted(found)

    def forget(self):
        for name in os.listdir(self.dir) if os.path.isdir(self.dir) else []:
            os.unlink(os.path.join(self.dir, name))

    def hold(self):
        open(self.hold_file, "w").close()

    def release(self):
        if os.path.exists(self.hold_file):
            os.unlink(self.hold_file)


def openers_of(pid):
    return [c for c in children(pid) if c[1] == "xdg-open"]


def wait_openers_gone(pid, timeout=15):
    """True once `pid` has no "xdg-open" child left, not even a zombie."""
    return wait_until(lambda: not openers_of(pid), timeout)


class Keyboard:
    """Types into the program's main window as a user would, through the X server."""

    def __init__(self, x):
        self.x = x
        ids = wait_until(lambda: x.run("xdotool", "search", "--onlyvisible", "--name", "^Brixel$")
                         .stdout.split(), 20)
        assert ids, "the main window is not on screen"
        self.window = ids[0]

    def focus(self):
        self.x.run("xdotool", "windowactivate", "--sync", self.window)
        self.x.run("xdotool", "windowfocus", "--sync", self.window)

    def click_page_corner(self):
        """Clicks a spot near the bottom left of the web view, where the page keeps
        no controls, so the web view takes the keyboard focus."""
        self.x.run("xdotool", "mousemove", "--window", self.window, "4", "450", "click", "1")

    def press(self, *keys, pause=0.25):
        for key in keys:
            self.x.run("xdotool", "key", "--clearmodifiers", key)
            time.sleep(pause)  # let GTK open or move within the menu before the next key

    def frame(self):
        """Left, top, width and height of the window with its frame, on the screen."""
        out = self.x.run("xwininfo", "-id", self.window).stdout
        value = lambda name: int(re.search(name + r":\s+(-?\d+)", out).group(1))
        border_x, border_y = value("Relative upper-left X"), value("Relative upper-left Y")
        return (value("Absolute upper-left X") - border_x, value("Absolute upper-left Y") - border_y,
                value("Width") + 2 * border_x, value("Height") + border_y + border_x)

    def screenshot(self, path, margin=12):
        """The framed window and anything drawn over it (an open menu is a window of
        its own), cut from the whole screen."""
        left, top, width, height = self.frame()
        left, top = max(0, left - margin), max(0, top - margin)
        crop = f"{width + 2 * margin}x{height + 2 * margin}+{left}+{top}"
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.x.run("import", "-window", "root", "-crop", crop, "+repage", path, check=True)
