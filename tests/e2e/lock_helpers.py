"""Looking at the input lock from outside: the grab probe (a separate X client),
the page's view of events, and what the program holds (threads, X clients, cursors,
children)."""

import json
import os
import subprocess
import threading
import time

from harness import BUILD_DIR, given_back, wait_until
import proc_reader

PROBE = os.path.join(BUILD_DIR, "tests", "session", "grab_probe")


class Probe:
    def __init__(self, x):
        self.x = x

    def lines(self, *args):
        out = self.x.run(PROBE, *args, timeout=30)
        if out.returncode != 0:
            raise RuntimeError(f"grab_probe {args}: {out.stderr}")
        return out.stdout.splitlines()

    def devices(self):
        """{'MASTER_POINTER': id, 'MASTER_KEYBOARD': id}"""
        return {kind: int(i) for i, kind in (l.split() for l in self.lines("list"))}

    def try_grab(self):
        """{'MASTER_POINTER': status, ...} after trying to grab each master device."""
        return {kind: status for _, kind, status in (l.split() for l in self.lines("try"))}

    def cursor(self):
        """(width, height, visible pixels) of the cursor on screen."""
        return tuple(int(v) for v in self.lines("cursor")[0].split())

    def clients(self, pid):
        """(X clients in all, X clients of pid, cursors they own)."""
        words = self.lines("clients", str(pid))[0].split()
        return int(words[1]), int(words[3]), int(words[5])

    def hold(self, which):
        return HeldGrab(self.x, which)

    def watch(self):
        return WatchWindow(self.x)

    def listen(self):
        return KeyListener(self.x)

    def keyboard(self):
        """The XKB state and controls of every attached keyboard, the buttons each
        master pointer holds and the keys the core keyboard holds, one line each."""
        return self.lines("keyboard")

    def core_controls(self):
        """The core keyboard's enabled XKB controls."""
        line = next(l for l in self.keyboard() if l.startswith("controls 256 "))
        return int(line.split()[3], 16)

    def set_controls(self, on, off=0):
        self.lines("controls", f"{on:x}", f"{off:x}")

    def lock_modifiers(self, mods, group=0):
        self.lines("lock-modifiers", f"{mods:x}", str(group))

    def add_master(self, name):
        """(pointer id, keyboard id) of a new master pair."""
        return tuple(int(v) for v in self.lines("add-master", name)[0].split())

    def remove_master(self, pointer):
        self.lines("remove-master", str(pointer))

    def actions(self):
        """{keyboard id: (key actions that end a grab or the server, digest of all)}"""
        return {int(w[1]): (int(w[3]), w[5]) for w in (l.split() for l in self.lines("actions"))}

    def guarded(self):
        """{keyboard id: (key actions that end a grab or the server, VT-switch actions)}"""
        return {int(w[1]): (int(w[3]), int(w[7])) for w in (l.split() for l in self.lines("actions"))}

    def slave_keyboards(self):
        """Ids of the attached slave keyboards (before a lock floats them)."""
        return [int(w[0]) for w in (l.split() for l in self.lines("devices")) if w[1] == "SLAVE_KEYBOARD"]

    def pointer_mapping(self, none=False):
        """The core pointer's button mapping; `none` maps every button to 0 first."""
        return self.lines("pointer-mapping", *(["none"] if none else []))[0]

    def add_master_held(self, name):
        """Another client adding a master pair and grabbing it as it appears."""
        return HeldNewMaster(self.x, name)

    def kill_windowless(self, pid):
        """XKillClient on every X client of pid that owns no window; how many."""
        return int(self.lines("kill-windowless", str(pid))[0].split()[1])

    def type_via(self, pointer, keycode):
        """A key press and release through the test keyboard of that master pair."""
        self.lines("type-via", str(pointer), str(keycode))


class _Running:
    """A probe that runs until its standard input closes; its output lines collected."""

    def __init__(self, x, *args):
        self.proc = subprocess.Popen([PROBE, *args], env={**os.environ, "DISPLAY": x.display},
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.output = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.output.append(line.rstrip("\n"))

    def wait_for(self, predicate, timeout=10):
        return wait_until(lambda: any(predicate(l) for l in self.output), timeout)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self._reader.join(5)
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class HeldGrab(_Running):
    """Another client holding master devices until closed."""

    def __init__(self, x, which):
        super().__init__(x, "hold", which)
        if not self.wait_for(lambda l: l == "ready"):
            raise RuntimeError("grab_probe hold did not get ready")
        self.statuses = {l.split()[1]: l.split()[2] for l in self.output if l != "ready"}


class HeldNewMaster(_Running):
    """A master pair that another client adds and holds until closed."""

    def __init__(self, x, name):
        super().__init__(x, "add-master-held", name)
        if not self.wait_for(lambda l: l == "ready"):
            raise RuntimeError("grab_probe add-master-held did not get ready")
        self.pointer, self.keyboard = (int(v) for v in self.output[0].split())
        self.statuses = tuple(self.output[1].split())


class WatchWindow(_Running):
    """A focused window over the whole screen that reports the keys and buttons it gets."""

    def __init__(self, x):
        super().__init__(x, "watch")
        if not self.wait_for(lambda l: l.startswith("window ")):
            raise RuntimeError("grab_probe watch did not start")

    def input_seen(self):
        return [l for l in self.output if l.startswith(("key ", "button "))]


class KeyListener(_Running):
    """An XInput2 key listener on the root window for every device, slaves included."""

    def __init__(self, x):
        super().__init__(x, "listen")
        if not self.wait_for(lambda l: l == "ready"):
            raise RuntimeError("grab_probe listen did not start")

    def keys_heard(self):
        return [l for l in self.output if l.startswith("key ")]


PAGE_LISTENERS = """
  window.__events = [];
  // "at": when the page got it, in ms since the epoch.
  const note = (e) => window.__events.push({event: e.event, payload: JSON.stringify(e.payload),
                                            at: performance.timeOrigin + performance.now()});
  await window.brixel.listen("hook-key", note);
  await window.brixel.listen("long-press", note);
  // As the page does: an auto-unlock from the native side is answered by unlock.
  // "unlocked" once the settings are back too: the unlock returns while they are
  // still being given back.
  await window.brixel.listen("auto-unlock", async (e) => {
    note(e);
    await window.brixel.invoke("unlock");
    while ((await window.brixel.invoke("lock_info")).giving_back) {
      await new Promise((r) => setTimeout(r, 50));
    }
    window.__events.push({event: "unlocked", payload: null});
  });
"""


class Page:
    def __init__(self, host):
        self.host = host
        host.js(PAGE_LISTENERS)

    def invoke(self, command):
        """A command's answer; an unlock's once its settings are back, too."""
        answer = self.host.js(f"return await window.brixel.invoke({json.dumps(command)});", timeout=120)
        if command == "unlock" and not given_back(self.host):
            raise TimeoutError("the settings were still being given back")
        return answer

    def events(self, name=None):
        events = self.host.js("return window.__events;")
        return [e for e in events if name is None or e["event"] == name]

    def forget_events(self):
        self.host.js("window.__events.length = 0;")


def process_snapshot(pid):
    """What a process holds that a lock might leak."""
    comm = proc_reader.read(pid, "comm").decode(errors="replace").strip()
    # Threads still carrying the process's name (ours, not WebKit's), leaving out any
    # already on its way out (PF_EXITING), which /proc may list for a moment after a join.
    unnamed_threads = sum(1 for _, name, flags in proc_reader.threads(pid)
                          if name == comm and not flags & proc_reader.PF_EXITING)
    sockets = sum(1 for target in proc_reader.fd_targets(pid) if target.startswith("socket:"))
    children = {child for child, _, _ in proc_reader.children(pid)}
    return {"threads": unnamed_threads, "sockets": sockets, "children": children}


def xdotool(x, *args):
    out = x.run("xdotool", *args, timeout=30)
    if out.returncode != 0:
        raise RuntimeError(f"xdotool {args}: {out.stderr}")


def settle(seconds=0.4):
    time.sleep(seconds)
