"""Helpers for the desktop-settings and crash-recovery tests: the keys a lock
touches, a user with values of their own, and the locker that locks and unlocks.

The locker is the one seam between these tests and whatever performs a lock.
Today it is the settings driver (tests/settings/settings_driver.cpp), which calls
the same steps the lock session calls. To lock through the real program instead,
give a class with the same `start_locked` / `cycle` methods that starts
`harness.TestHost(env)` and invokes "lock" then "unlock" through
`window.brixel.invoke`, and set LOCKER to it; nothing else in the tests changes.
"""

import os
import shutil
import signal
import subprocess
import types
import time

from harness import BUILD_DIR, TestHost
import proc_reader

DRIVER = os.path.join(BUILD_DIR, "tests", "settings", "brixel-settings-driver")
REAL_GSETTINGS = "/usr/bin/gsettings"

WM = "org.gnome.desktop.wm.keybindings"
SHELL = "org.gnome.shell.keybindings"
MUTTER_KEYS = "org.gnome.mutter.keybindings"
MEDIA = "org.gnome.settings-daemon.plugins.media-keys"


def lock_table():
    """[(schema, key, value while locked)]: the program's own table of the keys it
    sets while locked beside those of their own steps, in its order."""
    out = subprocess.run([DRIVER, "table"], capture_output=True, text=True, check=True).stdout
    return [tuple(line.split(" ", 2)) for line in out.splitlines()]


TABLE = lock_table()
# Every key of the table: the shortcuts, cleared, then the window manager's
# preferences, each set to its own value; the steps treat them alike.
SHORTCUTS = [(schema, key) for schema, key, _ in TABLE]
CLEARED = [(schema, key) for schema, key, locked in TABLE if locked == "[]"]
PREFERENCES = [(schema, key) for schema, key, locked in TABLE if locked != "[]"]
assert len(CLEARED) == 51
# The lines a lock and its unlock write for the preferences.
PREFERENCES_SET_LINE = "[Brixel] set for the lock: " + ", ".join(
    f"{key}={locked} (status=exit status: 0)" for _, key, locked in TABLE if locked != "[]")
PREFERENCES_RESTORED_LINE = f"[Brixel] restored {len(PREFERENCES)} window-manager preferences"

OVERLAY = ("org.gnome.mutter", "overlay-key")
XKB = ("org.gnome.desktop.input-sources", "xkb-options")
POWER = ("org.gnome.settings-daemon.plugins.power", "power-button-action")
ALL_KEYS = [OVERLAY] + SHORTCUTS + [XKB, POWER]
# Keyboard accessibility: every key of it is saved and given back, as GNOME keeps
# it in step with the keyboard's controls.
A11Y = "org.gnome.desktop.a11y.keyboard"
SCHEMAS = sorted({schema for schema, _ in ALL_KEYS} | {A11Y})

# A user who changed things: every kind of value the steps handle.
USER_VALUES = [
    (OVERLAY, "'Super_R'"),
    # Ctrl+Alt+Backspace ends the X session: never while locked, and back afterwards.
    (XKB, "['compose:ralt', 'terminate:ctrl_alt_bksp', 'grp:alt_shift_toggle']"),
    (POWER, "'interactive'"),
    ((WM, "switch-windows"), "['<Alt>Tab', '<Super>é']"),
    ((WM, "close"), "['<Alt>F4', '<Super>q']"),
    ((SHELL, "toggle-overview"), "['<Super>ö']"),
    ((MEDIA, "www"), "['<Primary>ß']"),
    ((MEDIA, "home"), "@as []"),
    ((MUTTER_KEYS, "switch-monitor"), "['XF86Display']"),
]


# Forwards to the real gsettings and, at call number $KILL_AT_CALL (counted in
# $KILL_COUNTER_FILE, each call logged as "n args" in $KILL_COUNTER_FILE.log),
# SIGKILLs its caller once the call has done its work. Calls may run at once (the
# reads do), so the count is taken under a lock. While the count is at most
# $LOSE_UNTIL, a "set" of the key named in $LOSE_KEY ("schema key") by the locker
# (not by a heal: the `brixel` command) is lost: the store keeps nothing and the
# tool answers 0, as a full disk makes it.
# Put first on a locker's PATH as `gsettings`: numbers and logs every call, runs the
# real one, and kills its caller after call KILL_AT_CALL (see the program's comment).
KILLING_GSETTINGS = os.path.join(BUILD_DIR, "tests", "settings", "brixel-killing-gsettings")


def logged_calls(counter_file):
    """[(n, [args])] of every call the killing gsettings saw, by number."""
    calls = []
    with open(counter_file + ".log") as f:
        for line in f:
            n, _, rest = line.rstrip("\n").partition(" ")
            calls.append((int(n), rest.split(" ")))
    return sorted(calls)


def gsettings(env, *args):
    out = subprocess.run([REAL_GSETTINGS, *args], env=env, capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else None


# And keyboard accessibility switched on and tuned.
A11Y_USER_VALUES = [
    ((A11Y, "enable"), "true"),
    ((A11Y, "mousekeys-enable"), "true"),
    ((A11Y, "slowkeys-delay"), "500"),
]


def keyfile_keys(home_root):
    """{(schema path group, key)} the keyfile store holds: the keys with a value of
    the user's own. Empty when there is no keyfile."""
    import configparser
    path = os.path.join(home_root, ".config", "glib-2.0", "settings", "keyfile")
    if not os.path.exists(path):
        return set()
    parser = configparser.RawConfigParser(strict=False, interpolation=None)
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return {(group, key) for group in parser.sections() for key in parser[group]}


def seed_user_values(env):
    for (schema, key), value in USER_VALUES + A11Y_USER_VALUES:
        subprocess.run([REAL_GSETTINGS, "set", schema, key, value], env=env, check=True)


def get_all(env):
    """`gsettings get` of every key: {(schema, key): printed text or None}."""
    return {key: gsettings(env, "get", *key) for key in ALL_KEYS}


def list_schemas(env):
    """Every key of the touched schemas, as `gsettings list-recursively` prints it
    (one call per schema; the same text form as `get`)."""
    return {schema: subprocess.run([REAL_GSETTINGS, "list-recursively", schema], env=env,
                                   capture_output=True, text=True, check=True).stdout
            for schema in SCHEMAS}


def process_gone(pid):
    """True when `pid` has ended (a zombie waiting for its reaper counts as ended)."""
    st = proc_reader.stat(pid)
    return st is None or st[1] == "Z"


def end_processes_mentioning(text):
    """Ends leftover test processes (ours only: their command line names our
    temporary home)."""
    for pid in proc_reader.pids():
        if pid == os.getpid() or text.encode() not in (proc_reader.read(pid, "cmdline") or b""):
            continue
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class DriverLocker:
    """Locks and unlocks through the settings driver, as the lock session would."""

    def start_locked(self, env):
        """Starts a process holding a lock; returns it once the lock is in force.
        `finish_locked` unlocks it and gives back (stderr lines, stdout text)."""
        proc = subprocess.Popen([DRIVER, "lock"], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = proc.stdout.readline()
        if line.strip() != "locked":
            raise RuntimeError("the driver did not lock: " + proc.stderr.read())
        return proc

    def finish_locked(self, proc):
        out, err = proc.communicate(input="", timeout=60)
        return err.splitlines(), out

    def cycle(self, env, timeout=120):
        """One lock and its unlock; returns the CompletedProcess (returncode -9
        when the stand-in killed it)."""
        return subprocess.run([DRIVER, "cycle"], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)


class ProgramLocker:
    """Locks and unlocks the real program (the test host) through its page bridge.
    The environment must name an X display."""

    def cycle(self, env, timeout=120):
        """One lock and its unlock; returncode -9 when the stand-in killed it."""
        host = TestHost(env)
        try:
            host.js("await window.brixel.invoke('lock'); await window.brixel.invoke('unlock');",
                    timeout=timeout)
        except (RuntimeError, TimeoutError, BrokenPipeError):
            pass  # killed half way: the test host is gone
        returncode = host.stop()
        # A crash watcher that outlives the host holds its error stream until it has
        # healed: read that to its end before closing it.
        host._stderr_thread.join(60)
        for stream in (host.proc.stdin, host.proc.stdout, host.proc.stderr):
            try:
                stream.close()
            except (OSError, ValueError):
                pass
        return types.SimpleNamespace(returncode=returncode, stderr="\n".join(host.stderr_lines))


# The settings round trip runs through the driver (it also reports reaping); the
# kill-at-every-step test kills the real program.
LOCKER = DriverLocker()
PROGRAM_LOCKER = ProgramLocker()
