"""KDE Plasma's compositor for the end-to-end tests: kwin_wayland on a virtual
output under its own session bus (KWin serves kglobalaccel there itself), with its
Xwayland, and input injected through KWin's fake-input protocol by a small client
(tests/e2e/fake_input) that a desktop entry grants that protocol to.

The packaged kwin_wayland carries a file capability (cap_sys_resource) that a
container cannot grant, so the kernel refuses to run it; a plain copy of it, in the
session's own folder, runs."""

import os
import shutil
import subprocess
import tempfile

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from harness import BUILD_DIR, wait_until
from wayland_support import PrivateSession

KWIN = shutil.which("kwin_wayland")
FAKE_INPUT = os.path.join(BUILD_DIR, "tests", "brixel-fake-input")


def available():
    """Why a KWin session cannot run here, or None."""
    if not KWIN:
        return "kwin_wayland is not installed"
    if not os.path.exists(FAKE_INPUT):
        return "the fake-input client was not built (plasma-wayland-protocols missing)"
    return None


class KWin(PrivateSession):
    """kwin_wayland --virtual under dbus-run-session, in a process group of its own.
    `config` is written to kwinrc in the user's configuration folder first."""

    _count = 0

    def __init__(self, home, size=(1280, 800), config=""):
        KWin._count += 1
        self.home = home
        self.runtime = tempfile.mkdtemp(prefix="brixel-kwin-")
        os.chmod(self.runtime, 0o700)
        self.socket = f"brixel-kwin-{os.getpid()}-{KWin._count}"
        kwin = os.path.join(self.runtime, "kwin_wayland")
        shutil.copy(KWIN, kwin)  # a copy keeps no file capability
        config_dir = os.path.join(home.root, ".config")
        os.makedirs(config_dir, exist_ok=True)
        with open(os.path.join(config_dir, "kwinrc"), "w") as f:
            f.write(config)
        self.data_dirs = self._grant_fake_input() + ":/usr/local/share:/usr/share"
        display_file = os.path.join(self.runtime, "x-display")
        # KWin names its Xwayland display only to the programs it starts.
        started = os.path.join(self.runtime, "started.sh")
        with open(started, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n%s\\n" "${{DISPLAY:-}}" "${{XAUTHORITY:-}}" > {display_file}.new\n'
                    f'mv {display_file}.new {display_file}\nexec sleep 100000\n')
        os.chmod(started, 0o755)
        command = [kwin, "--virtual", "--xwayland", "--socket", self.socket,
                   "--width", str(size[0]), "--height", str(size[1]), "--no-lockscreen",
                   started]
        try:
            self.start(command, home.env(XDG_RUNTIME_DIR=self.runtime, XDG_SESSION_TYPE="wayland",
                                         XDG_DATA_DIRS=self.data_dirs, XDG_CURRENT_DESKTOP="KDE",
                                         KDE_FULL_SESSION="true", QT_QPA_PLATFORM=None),
                       "kwin.log")
            if not wait_until(lambda: os.path.exists(display_file), 60):
                raise RuntimeError("kwin_wayland did not start: " + self.log_text())
            self.read_x_display(display_file)
            self.connect_bus()
            # The program KWin starts may run before KWin's names on the bus are taken.
            if not wait_until(lambda: self.owned("org.kde.KWin"), 60):
                raise RuntimeError("KWin's bus name did not appear: " + self.log_text())
        except Exception:
            self.close()
            raise

    def _grant_fake_input(self):
        """A desktop entry naming the fake-input client by its path, which is how
        KWin finds the entry of a client that binds a restricted protocol."""
        share = os.path.join(self.runtime, "share")
        os.makedirs(os.path.join(share, "applications"))
        with open(os.path.join(share, "applications", "brixel-test-fake-input.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Brixel test input\n"
                    f"Exec={os.path.realpath(FAKE_INPUT)}\nNoDisplay=true\n"
                    "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n")
        return share

    def env(self, **extra):
        """A client's environment on this session."""
        return self.home.env(self.x_display, XAUTHORITY=self.x_authority,
                             XDG_RUNTIME_DIR=self.runtime, WAYLAND_DISPLAY=self.socket,
                             XDG_SESSION_TYPE="wayland", XDG_CURRENT_DESKTOP="KDE",
                             XDG_DATA_DIRS=self.data_dirs,
                             DBUS_SESSION_BUS_ADDRESS=self.bus_address, **extra)

    def call(self, path, interface, method, args=None, service="org.kde.KWin"):
        result = self.bus.call_sync(service, path, interface, method, args, None,
                                    Gio.DBusCallFlags.NONE, 10000, None)
        return result.unpack() if result is not None else ()

    def current_desktop(self):
        return self.call("/KWin", "org.kde.KWin", "currentDesktop")[0]

    def set_current_desktop(self, number):
        self.call("/KWin", "org.kde.KWin", "setCurrentDesktop", GLib.Variant("(i)", (number,)))

    def input(self):
        return FakeInput(self)


class FakeInput:
    """Keys, buttons and pointer motion as a seat would send them; each call returns
    once KWin has taken it in."""

    def __init__(self, session):
        self.proc = subprocess.Popen([FAKE_INPUT], env=session.env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     bufsize=1)
        first = self.proc.stdout.readline().strip()
        if first != "ready":
            self.close()
            raise RuntimeError("KWin did not grant fake input: " + first + " " + session.log_text())

    def _send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if answer != "ok":
            raise RuntimeError("fake input: " + (answer or "no answer"))

    def key(self, code, down):
        self._send(f"key {code} {1 if down else 0}")

    def chord(self, codes):
        for code in codes:
            self.key(code, True)
        for code in reversed(codes):
            self.key(code, False)

    def button(self, down, code=0x110):
        self._send(f"button {code} {1 if down else 0}")

    def move(self, dx, dy):
        self._send(f"move {dx} {dy}")

    def at(self, x, y):
        self._send(f"at {x} {y}")

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(10)
        except (subprocess.TimeoutExpired, OSError):
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
