"""Shared fixtures for the end-to-end tests: a real X server with a window manager,
an isolated home with the keyfile GSettings backend, and the real program."""

import json
import os
import queue
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import proc_reader

BUILD_DIR = os.environ.get("BRIXEL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
BRIXEL = os.path.join(BUILD_DIR, "brixel")
TEST_HOST = os.path.join(BUILD_DIR, "tests", "host", "brixel-test-host")
SCHEMA_DIR = os.path.abspath(os.path.join(BUILD_DIR, "schemas"))


class XServer:
    """Xvfb started with -displayfd (it names the display once it accepts clients)
    and openbox as the window manager, or the command `wm` in the environment
    `wm_env` (added to this one's)."""

    def __init__(self, width=1280, height=800, wm=None, wm_env=None):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.wm = None
        try:
            self.display = ":" + self._read_display_number(read_fd)
            self.wm = subprocess.Popen(wm or ["openbox", "--sm-disable"],
                                       env={**os.environ, **(wm_env or {}), "DISPLAY": self.display},
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wm is None:
                self._wait_for_wm()
            else:
                self._wait_for_wm_name()
        except BaseException:
            self.close()  # a server that never became usable is not left behind
            raise

    @staticmethod
    def _read_display_number(read_fd):
        number = b""
        deadline = time.time() + 20
        try:
            while not number.endswith(b"\n"):
                ready, _, _ = select.select([read_fd], [], [], max(0.0, deadline - time.time()))
                if not ready:
                    raise RuntimeError("Xvfb did not start")
                chunk = os.read(read_fd, 16)
                if not chunk:
                    raise RuntimeError("Xvfb exited")
                number += chunk
        finally:
            os.close(read_fd)
        return number.decode().strip()

    def _wait_for_wm(self):
        """Until openbox has finished starting. It names itself on the root window early,
        but a window mapped before it has taken in the windows already there may be
        left unmapped for good; the client list comes once it has (empty, so far)."""
        deadline = time.time() + 60
        while time.time() < deadline:
            out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST"],
                                 env={**os.environ, "DISPLAY": self.display},
                                 capture_output=True, text=True).stdout
            if "_NET_SUPPORTING_WM_CHECK(WINDOW)" in out and "_NET_CLIENT_LIST(WINDOW)" in out:
                return
            time.sleep(0.05)
        raise RuntimeError("openbox did not start")

    def wm_name(self):
        """The name the running window manager gives itself, or None."""
        check = self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout.split()
        if not check or not check[-1].startswith("0x"):
            return None
        named = self.run("xprop", "-id", check[-1], "_NET_WM_NAME").stdout
        return named.split(" = ", 1)[1].strip().strip('"') if " = " in named else None

    def _wait_for_wm_name(self):
        """Until another window manager names itself on its check window."""
        if not wait_until(lambda: self.wm.poll() is not None or self.wm_name(), timeout=60) \
                or self.wm.poll() is not None:
            raise RuntimeError(f"the window manager did not start (exit {self.wm.poll()})")

    def run(self, *args, **kw):
        return subprocess.run(list(args), env={**os.environ, "DISPLAY": self.display},
                              capture_output=True, text=True, **kw)

    def screenshot(self, path, window="root"):
        self.run("import", "-window", window, path, check=True)

    def close(self):
        for proc in filter(None, (self.wm, self.xvfb)):
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


# Plays systemd-inhibit holding its lock (the real one ends at once here: no system
# bus). One process with the real one's command line, ended by SIGTERM as by SIGKILL.
LIVE_INHIBITOR = """#!/usr/bin/env python3
import signal
signal.pause()
"""


class Home:
    """A throw-away user: HOME, XDG directories, keyfile settings, no D-Bus. With
    neither a session bus nor XDG_RUNTIME_DIR, the program keeps itself to one per
    user with a lock file under this HOME, so tests in parallel never meet."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="brixel-home-")
        self.bin = os.path.join(self.root, "bin")  # stand-ins go first on PATH
        os.makedirs(self.bin)

    @property
    def state_file(self):
        return os.path.join(self.root, ".local", "state", "brixel", "dirty.json")

    def env(self, display=None, **extra):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DBUS_", "XDG_", "WAYLAND_", "BRIXEL_", "GSETTINGS_"))}
        env.update({
            "HOME": self.root,
            "PATH": self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "GSETTINGS_BACKEND": "keyfile",
            # Brixel's own schema, compiled into the build tree; GNOME's stay found too.
            "GSETTINGS_SCHEMA_DIR": SCHEMA_DIR,
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
        })
        if display:
            env["DISPLAY"] = display
        env.update({k: v for k, v in extra.items() if v is not None})
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
        return env

    def stand_in(self, name, script):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(script)
        os.chmod(path, 0o755)
        return path

    def live_inhibitor(self):
        """A systemd-inhibit stand-in that lives until signalled, first on PATH."""
        return self.stand_in("systemd-inhibit", LIVE_INHIBITOR)

    def gsettings(self, *args):
        out = subprocess.run(["gsettings", *args], env=self.env(), capture_output=True, text=True)
        return out.stdout.strip() if out.returncode == 0 else None

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Program:
    """The program under test, its standard error collected line by line."""

    def __init__(self, argv, env, stdin=None, pass_fds=()):
        self.proc = subprocess.Popen(argv, env=env, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1, pass_fds=pass_fds)
        self.stdout_lines = queue.Queue()
        # Standard error is read both by a thread and by whoever asks for the lines, so
        # an answer that comes after a line (a refusal after its reason) always finds
        # the line, however far behind the thread is on a busy machine.
        self._stderr_lines = []
        self._stderr_partial = b""
        self._stderr_ended = False
        self._stderr_lock = threading.Lock()
        os.set_blocking(self.proc.stderr.fileno(), False)
        self._stderr_thread = threading.Thread(target=self._drain_stderr, daemon=True)
        self._stderr_thread.start()
        self._stdout_thread = threading.Thread(target=self._drain_stdout, daemon=True)
        self._stdout_thread.start()

    @property
    def stderr_lines(self):
        """Every whole line written to standard error so far."""
        with self._stderr_lock:
            self._read_stderr()
            return self._stderr_lines

    def _read_stderr(self):
        """Takes in what is waiting on the pipe (the caller holds the lock)."""
        if self._stderr_ended or self.proc.stderr.closed:
            return
        while True:
            try:
                chunk = os.read(self.proc.stderr.fileno(), 65536)
            except BlockingIOError:
                return
            except OSError:  # closed under us by its owner
                self._stderr_ended = True
                return
            if not chunk:
                if self._stderr_partial:
                    self._stderr_lines.append(self._stderr_partial.decode("utf-8", "replace"))
                self._stderr_ended = True
                return
            *whole, self._stderr_partial = (self._stderr_partial + chunk).split(b"\n")
            self._stderr_lines.extend(l.decode("utf-8", "replace") for l in whole)

    def _drain_stderr(self):
        while True:
            try:
                select.select([self.proc.stderr], [], [], 0.2)
            except (OSError, ValueError):
                return  # closed by its owner
            with self._stderr_lock:
                self._read_stderr()
                if self._stderr_ended or self.proc.stderr.closed:
                    return

    def _drain_stdout(self):
        for line in self.proc.stdout:
            self.stdout_lines.put(line.rstrip("\n"))
        self.stdout_lines.put(None)

    def brixel_lines(self):
        """Our own report lines, in order (libraries may write other lines)."""
        return [l for l in self.stderr_lines if l.startswith("[Brixel] ")]

    def wait_for_line(self, text, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(text in l for l in self.stderr_lines):
                return True
            time.sleep(0.05)
        return False

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._stderr_thread.join(5)
        self._stdout_thread.join(5)
        return self.proc.returncode


class TestHost(Program):
    """The real application plus a line-based control channel (tests/host)."""

    def __init__(self, env, pass_fds=()):
        super().__init__([TEST_HOST], env, stdin=subprocess.PIPE, pass_fds=pass_fds)
        self._next = 1
        self.events = []
        try:
            self.wait_loaded()
        except BaseException:
            self.stop()
            raise

    def _read(self, timeout):
        try:
            line = self.stdout_lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("no answer from the test host")
        if line is None:
            raise RuntimeError("test host ended; stderr:\n" + "\n".join(self.stderr_lines[-20:]))
        try:
            return json.loads(line)
        except ValueError:
            # Not ours: a child process (WebKit's) that inherited standard output.
            return {"foreign": line}

    def wait_loaded(self, timeout=30):
        deadline = time.time() + timeout
        while True:
            msg = self._read(max(0.1, deadline - time.time()))
            if msg.get("event") == "loaded":
                return
            self.events.append(msg)

    def request(self, timeout=30, **fields):
        rid = self._next
        self._next += 1
        self.proc.stdin.write(json.dumps({"id": rid, **fields}) + "\n")
        self.proc.stdin.flush()
        deadline = time.time() + timeout
        while True:
            msg = self._read(max(0.1, deadline - time.time()))
            if msg.get("id") == rid:
                if not msg["ok"]:
                    raise RuntimeError(msg.get("error"))
                return msg["value"]
            self.events.append(msg)

    def js(self, body, timeout=30):
        return self.request(js=body, timeout=timeout)

    def window(self):
        return self.request(native="window")

    def menu(self):
        return self.request(native="menu")

    def emit_from_thread(self, event, payload=None):
        return self.request(native="emit", event=event, payload=payload)

    def stop(self, sig=signal.SIGTERM):
        try:
            self.proc.stdin.close()  # the host quits its main loop on end of input
            self.proc.wait(5)
        except (subprocess.TimeoutExpired, BrokenPipeError, OSError):
            pass
        return super().stop(sig)


children = proc_reader.children


# Whether the settings thread still has work (a restore, a heal, a lock's preparation).
GIVING_BACK_JS = "return (await window.brixel.invoke('lock_info')).giving_back;"


def given_back(host, timeout=60):
    """Waits until the program's settings work has ended: an unlock returns while its
    restore runs on. True when it has (the real bridge only)."""
    return wait_until(lambda: host.js(GIVING_BACK_JS) is False, timeout=timeout, interval=0.1)


def wait_until(predicate, timeout=10, interval=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


class Locales:
    """Locales generated for the test alone (localedef into a temporary folder, found
    through LOCPATH), so a test needs no locale installed on the machine."""

    def __init__(self, *names):
        self.root = tempfile.mkdtemp(prefix="brixel-locales-")
        try:
            for name in names:  # "de_DE.UTF-8": the source locale, then the charset
                source, charset = name.split(".")
                subprocess.run(["localedef", "--quiet", "-i", source, "-f", charset,
                                os.path.join(self.root, name)],
                               check=True, capture_output=True, text=True)
        except BaseException:
            self.close()
            raise

    def env(self, name):
        """The variables that put a program into locale `name`."""
        return {"LOCPATH": self.root, "LANG": name, "LC_ALL": name, "LANGUAGE": None}

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def cleanups_of(case):
    """The cleanup registrar of a test (`case` a TestCase) or of its class (`case` the
    class itself, from setUpClass)."""
    return case.addClassCleanup if isinstance(case, type) else case.addCleanup


def desktop(case, make_home=Home, size=(1280, 800)):
    """An X server with openbox and a throw-away home (`make_home()`: a Home, or
    anything with `env` and `close`), each ended by `case`'s cleanups in reverse. A
    part that fails to start leaves the ones before it to those cleanups."""
    add = cleanups_of(case)
    x = XServer(*size)
    add(x.close)
    home = make_home()
    add(home.close)
    return x, home


def start_host(case, env):
    """The real program with the tests' control channel, stopped by `case`'s cleanups."""
    host = TestHost(env)
    cleanups_of(case)(host.stop)
    return host


def desktop_with_host(case, make_home=Home, **env):
    """`desktop` plus the real program on it; `env` adds to (or, with None, removes
    from) the home's environment."""
    x, home = desktop(case, make_home)
    return x, home, start_host(case, home.env(x.display, **env))
