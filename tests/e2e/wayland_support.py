"""A real GNOME compositor for the end-to-end tests: mutter headless on its own
session bus, its own runtime directory and Wayland socket, with Xwayland, input
injected through its RemoteDesktop D-Bus interface, and a plain GTK window that
stands in for the user's other application."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from harness import BUILD_DIR, wait_until
import proc_reader

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wayland_peer.py")

# evdev codes
BTN_LEFT = 0x110
KEY_ESC = 1


class PrivateSession:
    """A compositor started under dbus-run-session in a process group of its own, so
    that every process of the session (the compositor, Xwayland, the bus, ...) ends
    with it. The subclass makes `runtime` and starts its command with `start`."""

    def start(self, command, env, log_name, beside=""):
        """Runs `command` on a new session bus (after the shell text `beside`); the
        bus's address is read from the script's first line."""
        script = 'printf "%s\\n" "$DBUS_SESSION_BUS_ADDRESS"; ' + beside + 'exec "$@"'
        self.log = open(os.path.join(self.runtime, log_name), "w")
        self.proc = subprocess.Popen(
            ["dbus-run-session", "--", "sh", "-c", script, "sh", *command], env=env,
            stdout=subprocess.PIPE, stderr=self.log, text=True, start_new_session=True)
        self.bus_address = self.proc.stdout.readline().strip()
        if not self.bus_address:
            raise RuntimeError("dbus-run-session did not start")

    def read_x_display(self, display_file):
        """The X display and authority that the compositor named to the program it
        started, written to `display_file`."""
        with open(display_file) as f:
            display, authority = (f.read().split("\n") + ["", ""])[:2]
        self.x_display = display or None
        self.x_authority = authority or None

    def connect_bus(self):
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.bus_address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def owned(self, name):
        """True once a client of the session's bus owns `name`."""
        return self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner",
                                  GLib.Variant("(s)", (name,)), None,
                                  Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]

    def log_text(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()[-3000:]

    def pids(self):
        """Every process of the session."""
        found = []
        for pid in proc_reader.pids():
            try:
                if os.getpgid(pid) == self.proc.pid:
                    found.append(pid)
            except ProcessLookupError:
                pass
        return found

    def close(self):
        if getattr(self, "proc", None) is not None:
            try:
                os.killpg(self.proc.pid, signal.SIGCONT)  # a test may have stopped it
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
            wait_until(lambda: not self.pids(), 10)
            self.proc.stdout.close()
            self.log.close()
        shutil.rmtree(self.runtime, ignore_errors=True)


class Mutter(PrivateSession):
    """mutter --headless under dbus-run-session, in a process group of its own so
    that every process of the session ends with it. With `shell`, GNOME Shell
    itself (without Xwayland) with what it needs beside it: a second bus standing in
    for the system bus, PipeWire and WirePlumber (for ScreenCast streams, which
    RemoteDesktop's absolute pointer and touch need) and Brixel's desktop entry,
    as an installed Brixel has it."""

    _count = 0

    def __init__(self, home, monitors=("1280x800",), xwayland=True, shell=False):
        Mutter._count += 1
        self.home = home
        self.shell = shell
        self.runtime = tempfile.mkdtemp(prefix="brixel-run-")
        os.chmod(self.runtime, 0o700)
        self.socket = f"brixel-{os.getpid()}-{Mutter._count}"
        display_file = os.path.join(self.runtime, "x-display")
        extra_env = {}
        if shell:
            command = ["gnome-shell", "--headless", "--wayland", "--no-x11",
                       "--wayland-display", self.socket]
            for size in monitors:
                command += ["--virtual-monitor", size]
            extra_env["XDG_DATA_DIRS"] = self._install_desktop_entry() + ":/usr/local/share:/usr/share"
            system_bus = os.path.join(self.runtime, "system-bus")
            extra_env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + system_bus
            beside = (f'dbus-daemon --session --nofork --nopidfile --address=unix:path={system_bus} & '
                      'pipewire & wireplumber & '
                      f'printf "\\n\\n" > {display_file}; ')
            self.x_display = self.x_authority = None
        else:
            command = ["mutter", "--headless", "--wayland", "--wayland-display", self.socket]
            for size in monitors:
                command += ["--virtual-monitor", size]
            if not xwayland:
                command.append("--no-x11")
            # mutter names its Xwayland display only to the programs it starts.
            command += ["--", "sh", "-c", f'printf "%s\\n%s\\n" "${{DISPLAY:-}}" "${{XAUTHORITY:-}}" > {display_file}.new; mv {display_file}.new {display_file}; exec sleep 100000']
            beside = ""
        try:
            self.start(command, home.env(XDG_RUNTIME_DIR=self.runtime, XDG_SESSION_TYPE="wayland",
                                         **extra_env), "mutter.log", beside)
            if not wait_until(lambda: os.path.exists(display_file), 30):
                raise RuntimeError("mutter did not start: " + self.log_text())
            if not shell:
                self.read_x_display(display_file)
            self.connect_bus()
            if shell and not wait_until(self._shell_ready, 60):
                raise RuntimeError("the shell did not start: " + self.log_text())
            # mutter starts the program it was given before its names on the bus are
            # taken; a busy machine shows the gap.
            if not wait_until(lambda: self.owned(RemoteInput.SERVICE), 60):
                raise RuntimeError("mutter's remote desktop did not start: " + self.log_text())
        except Exception:
            self.close()
            raise

    def _install_desktop_entry(self):
        """The built desktop entry where the shell looks for applications, and the
        program it names on PATH (the entry's TryExec)."""
        share = os.path.join(self.runtime, "share")
        os.makedirs(os.path.join(share, "applications"))
        shutil.copy(os.path.join(BUILD_DIR, "packaging", "com.brixel.app.desktop"),
                    os.path.join(share, "applications"))
        link = os.path.join(self.home.bin, "brixel")
        if not os.path.exists(link):
            os.symlink(os.path.abspath(os.path.join(BUILD_DIR, "brixel")), link)
        return share

    def _shell_ready(self):
        """The shell has started once its Wayland socket is there and it owns its
        name, after its start-up animation."""
        if not os.path.exists(os.path.join(self.runtime, self.socket)):
            return False
        return self.owned("org.gnome.Shell") and "GNOME Shell started" in self.log_text()

    def kept_answers(self):
        """{desktop id: [answer]} the shell keeps for shortcut inhibition."""
        store = "org.freedesktop.impl.portal.PermissionStore"
        try:
            apps, _ = self.bus.call_sync(store, "/org/freedesktop/impl/portal/PermissionStore", store,
                                         "Lookup", GLib.Variant("(ss)", ("gnome", "shortcuts-inhibitor")),
                                         None, Gio.DBusCallFlags.NONE, 10000, None).unpack()
        except GLib.Error:
            return {}
        return apps

    def env(self, **extra):
        """A client's environment on this session (the X display only where
        Xwayland runs)."""
        return self.home.env(self.x_display, XAUTHORITY=self.x_authority,
                             XDG_RUNTIME_DIR=self.runtime, WAYLAND_DISPLAY=self.socket,
                             XDG_SESSION_TYPE="wayland", DBUS_SESSION_BUS_ADDRESS=self.bus_address, **extra)

    def mutter_pid(self):
        for pid in self.pids():
            if (proc_reader.read(pid, "comm") or b"").strip() in (b"mutter", b"gnome-shell"):
                return pid
        return None

    def input(self, monitors=0):
        return RemoteInput(self.bus, monitors)

    def overview_active(self):
        return self.bus.call_sync("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties",
                                  "Get", GLib.Variant("(ss)", ("org.gnome.Shell", "OverviewActive")),
                                  None, Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]

    def use_monitors(self, count):
        """Leaves the first `count` monitors switched on, side by side, and the
        others off, as plugging them in and out would."""
        service, path = "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig"

        def call(method, args=None):
            return self.bus.call_sync(service, path, service, method, args, None,
                                      Gio.DBusCallFlags.NONE, 10000, None).unpack()

        serial, monitors, _, _ = call("GetCurrentState")
        logical, x = [], 0
        for (connector, *_), modes, _ in monitors[:count]:
            mode = next(m for m in modes if m[6].get("is-preferred") or m[6].get("is-current"))
            logical.append((x, 0, 1.0, 0, not logical, [(connector, mode[0], {})]))
            x += mode[1]
        call("ApplyMonitorsConfig", GLib.Variant("(uua(iiduba(ssa{sv}))a{sv})", (serial, 1, logical, {})))


class RemoteInput:
    """A RemoteDesktop session: keys and buttons as a real seat would send them.
    With `monitors`, it is linked to a ScreenCast session recording each of that
    many monitors, which absolute positions and touches are given against (this
    needs PipeWire on the session)."""

    SERVICE = "org.gnome.Mutter.RemoteDesktop"
    SCREEN_CAST = "org.gnome.Mutter.ScreenCast"

    def __init__(self, bus, monitors=0):
        self.bus = bus
        path = self._call("/org/gnome/Mutter/RemoteDesktop", self.SERVICE, "CreateSession", None)[0]
        self.path = path
        self.streams = []
        if monitors:
            session_id = bus.call_sync(
                self.SERVICE, path, "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", (self.SERVICE + ".Session", "SessionId")), None,
                Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]
            cast = self._cast("/org/gnome/Mutter/ScreenCast", self.SCREEN_CAST, "CreateSession",
                              GLib.Variant("(a{sv})", ({"remote-desktop-session-id":
                                                        GLib.Variant("s", session_id)},)))[0]
            self.streams = [self._cast(cast, self.SCREEN_CAST + ".Session", "RecordMonitor",
                                       GLib.Variant("(sa{sv})", (f"Meta-{i}", {})))[0]
                            for i in range(monitors)]
        self._call(path, self.SERVICE + ".Session", "Start", None)

    def _cast(self, path, interface, method, args):
        return self.bus.call_sync(self.SCREEN_CAST, path, interface, method, args, None,
                                  Gio.DBusCallFlags.NONE, 10000, None).unpack()

    def touch_down(self, monitor, slot, x, y):
        self._session("NotifyTouchDown", GLib.Variant("(sudd)", (self.streams[monitor], slot, x, y)))

    def touch_motion(self, monitor, slot, x, y):
        self._session("NotifyTouchMotion", GLib.Variant("(sudd)", (self.streams[monitor], slot, x, y)))

    def touch_up(self, slot):
        self._session("NotifyTouchUp", GLib.Variant("(u)", (slot,)))

    def tap(self, monitor, x, y):
        self.touch_down(monitor, 0, x, y)
        time.sleep(0.05)
        self.touch_up(0)

    def swipe(self, monitor, fingers, dx, dy, x=640, y=400, steps=10):
        """`fingers` touches side by side, moved together by (dx, dy)."""
        for slot in range(fingers):
            self.touch_down(monitor, slot, x + 60 * slot, y)
        for step in range(1, steps + 1):
            time.sleep(0.02)
            for slot in range(fingers):
                self.touch_motion(monitor, slot, x + 60 * slot + dx * step / steps, y + dy * step / steps)
        for slot in range(fingers):
            self.touch_up(slot)

    def _call(self, path, interface, method, args):
        result = self.bus.call_sync(self.SERVICE, path, interface, method, args, None,
                                    Gio.DBusCallFlags.NONE, 10000, None)
        return result.unpack() if result is not None else ()

    def _session(self, method, args):
        self._call(self.path, self.SERVICE + ".Session", method, args)

    def key(self, code, down):
        self._session("NotifyKeyboardKeycode", GLib.Variant("(ub)", (code, down)))

    def chord(self, codes):
        """Presses the keys in order and releases them in reverse."""
        for code in codes:
            self.key(code, True)
        for code in reversed(codes):
            self.key(code, False)

    def button(self, down, code=BTN_LEFT):
        self._session("NotifyPointerButton", GLib.Variant("(ib)", (code, down)))

    def move(self, dx, dy):
        self._session("NotifyPointerMotionRelative", GLib.Variant("(dd)", (dx, dy)))

    def close(self):
        try:
            self._session("Stop", None)
        except GLib.Error:
            pass


class Peer:
    """The user's other application, a GTK window on the compositor."""

    def __init__(self, session):
        self.proc = subprocess.Popen([sys.executable, PEER], env=session.env(GDK_BACKEND="wayland"),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not wait_until(lambda: "ready" in self.lines, 30):
            self.close()
            raise RuntimeError("the peer window did not start")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def mark(self):
        return len(self.lines)

    def since(self, mark):
        return self.lines[mark:]

    def has_focus(self):
        focus = [l for l in self.lines if l.startswith("focus ")]
        return bool(focus) and focus[-1] == "focus in"

    def alive(self):
        return self.proc.poll() is None

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(10)
        except (subprocess.TimeoutExpired, OSError):
            self.proc.kill()
            self.proc.wait()
        self._reader.join(5)
        self.proc.stdout.close()


def resolve_keycodes(session, accelerators):
    """{accelerator: [evdev codes] or None} by the compositor's own keymap."""
    out = subprocess.run([sys.executable, PEER, "keycodes"], env=session.env(GDK_BACKEND="wayland"),
                         input="".join(a + "\n" for a in accelerators), capture_output=True,
                         text=True, timeout=60, check=True).stdout.splitlines()
    return {a: (None if line == "none" else [int(c) for c in line.split()])
            for a, line in zip(accelerators, out)}


def default_bindings(env, schemas):
    """[(schema, key, accelerator)] of every binding the schemas hold by default."""
    import ast
    found = []
    for schema in schemas:
        keys = subprocess.run(["gsettings", "list-keys", schema], env=env, capture_output=True,
                              text=True, check=True).stdout.split()
        for key in sorted(keys):
            value = subprocess.run(["gsettings", "get", schema, key], env=env, capture_output=True,
                                   text=True, check=True).stdout.strip()
            if value.startswith("@as "):
                value = value[4:]
            for accelerator in ast.literal_eval(value):
                if accelerator:
                    found.append((schema, key, accelerator))
    return found


def settle(seconds=0.3):
    time.sleep(seconds)
