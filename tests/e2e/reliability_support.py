"""Shared pieces of the reliability tests: the desktop settings a lock touches,
a user with settings of their own, a live stand-in for the power-key inhibitor,
and what a running program holds (threads, descriptors, X connections, children,
memory), read from /proc and the socket table."""

import collections
import json
import os
import re
import subprocess
import time

from harness import Home, TestHost, XServer, children, wait_until
import proc_reader

from settings_support import SHORTCUTS  # noqa: E402  (the program's own table)

WM = "org.gnome.desktop.wm.keybindings"
SHELL = "org.gnome.shell.keybindings"
MUTTER_KB = "org.gnome.mutter.keybindings"
MEDIA = "org.gnome.settings-daemon.plugins.media-keys"

OVERLAY = ("org.gnome.mutter", "overlay-key")
XKB = ("org.gnome.desktop.input-sources", "xkb-options")
POWER = ("org.gnome.settings-daemon.plugins.power", "power-button-action")
ALL_KEYS = [OVERLAY, *SHORTCUTS, XKB, POWER]

# Values a real user might have chosen; a restore that resets instead of setting
# them back, or mixes them up, shows against these.
USER_VALUES = {
    OVERLAY: "'Super_R'",
    XKB: "['ctrl:nocaps', 'compose:ralt']",
    POWER: "'suspend'",
    (WM, "close"): "['<Alt>F4', '<Super>q']",
    (WM, "switch-to-workspace-1"): "['<Super>Home', '<Super>1']",
    (SHELL, "toggle-overview"): "['<Super>s']",
    (MEDIA, "www"): "['<Super>w']",
}


ABSENT = "__absent__"


def snapshot(home, env=None):
    """Every key's text as `gsettings get` prints it, in table order; None for a key
    this desktop does not have (some media keys are gone from newer schemas)."""
    env = env or home.env()
    script = "\n".join(f"gsettings get {s} {k} 2>/dev/null || echo {ABSENT}" for s, k in ALL_KEYS)
    out = subprocess.run(["sh", "-c", script], env=env, capture_output=True, text=True)
    values = out.stdout.split("\n")[:-1]
    if out.returncode != 0 or len(values) != len(ALL_KEYS):
        raise RuntimeError("could not read the settings: " + out.stderr)
    return {key: None if value == ABSENT else value for key, value in zip(ALL_KEYS, values)}


def differences(before, after):
    return {f"{s} {k}": (before[(s, k)], after[(s, k)])
            for (s, k) in ALL_KEYS if before[(s, k)] != after[(s, k)]}


class User:
    """A Home with the user's own settings and a live inhibitor stand-in."""

    def __init__(self, inhibitor=True):
        self.home = Home()
        if inhibitor:
            self.home.live_inhibitor()
        for (schema, key), value in USER_VALUES.items():
            subprocess.run(["gsettings", "set", schema, key, value], env=self.home.env(), check=True)
        self.start = snapshot(self.home)

    def env(self, display, **extra):
        return self.home.env(display, **extra)

    def settings_now(self):
        return snapshot(self.home)

    def close(self):
        self.home.close()


def js_call(name, args=None):
    """JS body: one command, its answer or its rejection as {ok, value|error}."""
    args_js = "undefined" if args is None else json.dumps(args)
    return (f"try {{ return {{ok: true, value: await window.brixel.invoke({json.dumps(name)}, {args_js})}}; }}"
            f" catch (e) {{ return {{ok: false, error: String(e && e.message)}}; }}")


def lock(host):
    return host.js(js_call("lock"), timeout=60)


def unlock(host):
    return host.js(js_call("unlock"), timeout=60)


def long_press(x, hold=2.1):
    """A user's long press through the X test extension, which the grab sees."""
    x.run("xdotool", "mousedown", "1", check=True)
    time.sleep(hold)
    x.run("xdotool", "mouseup", "1", check=True)


# --- What a process holds -----------------------------------------------------------

def socket_inodes(pid):
    inodes = set()
    for target in proc_reader.fd_targets(pid):
        m = re.match(r"socket:\[(\d+)\]", target)
        if m:
            inodes.add(m.group(1))
    return inodes


def x_connections(pid, display):
    """How many of the process's sockets are connected to the X server of `display`."""
    number = display.lstrip(":").split(".")[0]
    server_paths = (f"@/tmp/.X11-unix/X{number}", f"/tmp/.X11-unix/X{number}")
    listing = subprocess.run(["ss", "-xanH"], capture_output=True, text=True).stdout
    server_side = set()  # inodes of the server's ends of accepted connections
    peers = {}           # socket inode -> peer inode
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) < 8:
            continue
        local, local_inode, peer_inode = parts[4], parts[5], parts[7]
        peers[local_inode] = peer_inode
        if local in server_paths:
            server_side.add(local_inode)
    return sum(1 for inode in socket_inodes(pid) if peers.get(inode) in server_side)


def memory_kib(pid):
    """(RSS, PSS, anonymous) in KiB. PSS moves with what the web processes share
    with us; the anonymous memory is where a leak of ours would show."""
    values = {}
    for line in proc_reader.read(pid, "smaps_rollup").decode().splitlines():
        parts = line.split()
        if parts[0] in ("Rss:", "Pss:", "Anonymous:"):
            values[parts[0]] = int(parts[1])
    return values["Rss:"], values["Pss:"], values["Anonymous:"]


def thread_names(pid):
    return sorted(name for _, name, _ in proc_reader.threads(pid))


def resources(pid, display):
    kids = children(pid)
    rss, pss, anonymous = memory_kib(pid)
    return {
        "threads": len(proc_reader.listing(pid, "task")),
        "thread_names": thread_names(pid),
        "fds": len(proc_reader.listing(pid, "fd")),
        "fd_kinds": fd_kinds(pid),
        "x_connections": x_connections(pid, display),
        "children": len(kids),
        "zombies": [k for k in kids if k[2] == "Z"],
        "child_names": sorted(k[1] for k in kids),
        "rss_kib": rss,
        "pss_kib": pss,
        "anonymous_kib": anonymous,
    }


def fd_kinds(pid):
    """What the descriptors are, without the inode numbers that change from cycle to
    cycle ("pipe", "socket", "anon_inode:[eventfd]", a path), so that a failure says
    which kind grew."""
    return sorted(re.sub(r":\[\d+\]$", "", target) for target in proc_reader.fd_targets(pid))


def fd_kinds_grown(now, reference):
    """The descriptor kinds `now` holds more of than `reference`, for a failure message."""
    return sorted((collections.Counter(now["fd_kinds"]) -
                   collections.Counter(reference["fd_kinds"])).elements())


# WebKit's memory-pressure monitor opens these once, when it first polls, which may be
# after the first lock on a quick machine; they are read, never added to, cycle by cycle.
MEMORY_MONITOR_FILES = re.compile(r"^/proc/(meminfo|zoneinfo|\d+/cgroup)$|^/sys/fs/cgroup/")


def counts(res):
    """What must not change from cycle to cycle. GLib's shared pool threads
    ("pool-<program>") start on demand and end by themselves after idling, so they
    are left out of the thread count, as are the memory monitor's files from the
    descriptors."""
    lasting = [n for n in res["thread_names"] if not n.startswith("pool-")]
    monitor = sum(1 for kind in res["fd_kinds"] if MEMORY_MONITOR_FILES.match(kind))
    return {"threads": len(lasting), "thread_names": lasting, "fds": res["fds"] - monitor,
            **{k: res[k] for k in ("x_connections", "children", "child_names")}}


def grown(now, reference):
    """What `now` holds beyond `reference`: more threads, descriptors, X connections or
    children, or threads and children of names the reference has fewer of. A busy
    machine may still be ending a helper thread when the reference is taken, so fewer
    is no fault; more is one."""
    a, b = counts(now), counts(reference)
    more = {k: (a[k], b[k]) for k in ("threads", "fds", "x_connections", "children") if a[k] > b[k]}
    for names in ("thread_names", "child_names"):
        extra = collections.Counter(a[names]) - collections.Counter(b[names])
        if extra:
            more[names] = sorted(extra.elements())
    return more


def web_processes(pid):
    return [k[0] for k in children(pid) if k[1].startswith("WebKitWebProces")]


def inhibitors(home):
    """Live stand-in inhibitors started from this home, by pid."""
    inhibitor = os.path.join(home.bin, "systemd-inhibit").encode()
    found = []
    for pid in proc_reader.pids():
        st = proc_reader.stat(pid)
        if st is not None and st[1] != "Z" and inhibitor in proc_reader.nul_separated(pid, "cmdline"):
            found.append(pid)
    return found


def session_open(home):
    return os.path.exists(home.state_file)


def wait_unlocked(host, home, restores_before, timeout=30):
    """Waits until an unlock has run to its end: one more restore line than before
    and no recovery file."""
    return wait_until(lambda: count_lines(host, "restored power-button-action=") > restores_before
                      and not session_open(home), timeout=timeout)


def count_lines(program, text):
    return sum(1 for line in program.brixel_lines() if text in line)


__all__ = ["grown", "ALL_KEYS", "SHORTCUTS", "User", "XServer", "TestHost", "wait_until", "snapshot",
           "differences", "js_call", "lock", "unlock", "long_press", "resources", "counts",
           "web_processes", "children", "inhibitors", "session_open", "wait_unlocked", "count_lines"]
