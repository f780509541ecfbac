"""The lock on other desktops' own X11 window managers (KDE's kwin_x11 with
kglobalaccel, Cinnamon's muffin, MATE's marco, Xfce's xfwm4) on Xvfb, each with a
private session bus: their shortcuts act before the lock, do nothing while it holds,
the long press ends it, and every setting comes back."""

import json
import os
import signal
import subprocess
import time
import unittest

import proc_reader
import settings_support as s
from harness import Home, TestHost, XServer, wait_until
from lock_helpers import Page, settle, xdotool

# (window manager command, XDG_CURRENT_DESKTOP, the name it gives itself, the
# desktop the lock's line names, its show-desktop key). KWin and xfwm4 leave their
# compositing off (KWIN_COMPOSE below): on Xvfb it would paint in software and take
# the processor from the tests beside this one.
DESKTOPS = [
    (["kwin_x11", "--replace"], "KDE", "KWin", "KDE Plasma", "super+d"),
    (["muffin", "--replace"], "X-Cinnamon", "Mutter (Muffin)", "Cinnamon", "super+d"),
    (["marco", "--replace"], "MATE", "Metacity (Marco)", "MATE", "ctrl+alt+d"),
    (["xfwm4", "--replace", "--compositor=off"], "XFCE", "Xfwm4", "Xfce", "ctrl+alt+d"),
]

# Those every one of them has by default: closing the focused window, and the
# window switcher (`switch`).
CLOSE = "alt+F4"


def switch(x):
    """Alt+Tab as a person types it: a switcher acts once Alt comes up after a Tab it
    has seen with Alt held."""
    xdotool(x, "keydown", "alt", "sleep", "0.3", "key", "Tab", "sleep", "0.3", "keyup", "alt")


class SessionBus:
    """A private session bus; the services it starts end with it."""

    def __init__(self, env):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def close(self):
        for child, _, _ in proc_reader.children(self.proc.pid):
            try:
                os.kill(child, signal.SIGTERM)
            except OSError:
                pass
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class Desktop:
    """Xvfb with one desktop's window manager on a session bus of its own, and a
    throw-away home."""

    def __init__(self, case, wm, current_desktop):
        self.home = Home()
        case.addCleanup(self.home.close)
        case.addCleanup(s.end_processes_mentioning, self.home.root)
        self.home.live_inhibitor()
        base = self.home.env(XDG_CURRENT_DESKTOP=current_desktop)
        self.bus = SessionBus(base)
        case.addCleanup(self.bus.close)
        # The services the bus starts (kglobalaccel) learn the display before the
        # window manager asks for them.
        self.x = XServer(wm=["sh", "-c", 'dbus-update-activation-environment DISPLAY="$DISPLAY" && exec "$@"',
                             "sh", *wm],
                         wm_env={**base, "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
                                 "KWIN_COMPOSE": "N"})
        case.addCleanup(self.x.close)
        self.env = self.home.env(self.x.display, XDG_CURRENT_DESKTOP=current_desktop)
        self.clients = []
        case.addCleanup(self.end_clients)

    def open_window(self):
        """An X client mapped and managed; returns (process, window id)."""
        # xlogo names no pid on its window: its instance name tells it apart.
        instance = f"brixel-witness-{len(self.clients)}"
        proc = subprocess.Popen(["xlogo", "-name", instance], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.clients.append(proc)
        found = wait_until(lambda: self.window_named(instance), timeout=30)
        if not found:
            raise RuntimeError("xlogo was not mapped")
        return proc, found

    def window_named(self, instance):
        out = self.x.run("xdotool", "search", "--onlyvisible", "--classname", instance).stdout.split()
        return out[0] if out else None

    def active(self):
        return self.x.run("xdotool", "getactivewindow").stdout.strip() or None

    def activate(self, window):
        xdotool(self.x, "windowactivate", window)
        return wait_until(lambda: self.active() == window, timeout=20)

    def end_clients(self):
        for proc in self.clients:
            if proc.poll() is None:
                proc.kill()
            proc.wait()


class DesktopWindowManagerTest(unittest.TestCase):
    def test_their_shortcuts_act_unlocked_and_do_nothing_while_locked(self):
        only = os.environ.get("BRIXEL_TEST_WM")  # one of them alone, when asked
        for wm, current, name, title, show_desktop in DESKTOPS:
            if only and wm[0] != only:
                continue
            with self.subTest(wm[0]):
                self.check_desktop(wm, current, name, title, show_desktop)

    def showing_desktop(self, x):
        return "= 1" in x.run("xprop", "-root", "_NET_SHOWING_DESKTOP").stdout

    def check_desktop(self, wm, current, name, title, show_desktop):
        desktop = Desktop(self, wm, current)
        x = desktop.x
        self.assertEqual(x.wm_name(), name)

        # Unlocked, the shortcuts act: show-desktop shows it and hides it again, the
        # switcher moves the focus, the close key closes the focused window.
        first, first_window = desktop.open_window()
        second, second_window = desktop.open_window()
        # KWin takes its shortcuts from kglobalaccel, which it starts a while after it
        # names itself: pressed again until the key has acted once.
        def shown():
            xdotool(x, "key", show_desktop)
            return wait_until(lambda: self.showing_desktop(x), timeout=1)
        self.assertTrue(wait_until(shown, timeout=30, interval=0))
        xdotool(x, "key", show_desktop)
        self.assertTrue(wait_until(lambda: not self.showing_desktop(x), timeout=20))
        self.assertTrue(desktop.activate(first_window), desktop.active())
        switch(x)
        self.assertTrue(wait_until(lambda: desktop.active() == second_window, timeout=20),
                        (desktop.active(), first_window, second_window))
        xdotool(x, "key", CLOSE)
        self.assertTrue(wait_until(lambda: second.poll() is not None, timeout=20))

        before = s.get_all(desktop.env)
        # On KDE the program reaches kglobalaccel over the session's bus, as in a session.
        host = TestHost({**desktop.env, "DBUS_SESSION_BUS_ADDRESS": desktop.bus.address}
                        if title == "KDE Plasma" else desktop.env)
        self.addCleanup(host.stop)
        page = Page(host)
        self.assertEqual(page.invoke("lock"), "ok")
        lines = host.brixel_lines()
        self.assertIn(f"[Brixel] desktop {title} on X11 (XDG_CURRENT_DESKTOP={current}, running {name}); "
                      "held: every key and button by the X grab", "\n".join(lines))
        if title == "KDE Plasma":  # kglobalaccel's block too, named in the record first
            self.assertIn("[Brixel] KDE: held global_shortcuts_blocked", lines)
            with open(desktop.home.state_file) as f:
                self.assertEqual(json.load(f)["kde_holds"], ["global_shortcuts_blocked"])
        locked_active = desktop.active()
        self.assertNotEqual(locked_active, first_window)  # Brixel's own window has it

        # Locked, the same keys reach the page, and the window manager does nothing.
        page.forget_events()
        switch(x)
        xdotool(x, "key", CLOSE)
        xdotool(x, "key", show_desktop)
        switch(x)
        # Each press and release reaches the page (four keys, at least four events each).
        self.assertTrue(wait_until(lambda: len(page.events("hook-key")) >= 16, timeout=20),
                        page.events())
        settle(1.0)
        self.assertFalse(self.showing_desktop(x))
        self.assertIsNone(first.poll())
        self.assertEqual(desktop.active(), locked_active)
        self.assertEqual(page.events("unlocked"), [])
        self.assertIsNone(host.proc.poll())

        # The long press ends it, and every setting comes back.
        xdotool(x, "mousedown", "1", "sleep", "3", "mouseup", "1")
        self.assertTrue(wait_until(lambda: page.events("unlocked"), 30), host.brixel_lines())
        self.assertTrue(wait_until(lambda: not os.path.exists(desktop.home.state_file), 30))
        self.assertEqual(s.get_all(desktop.env), before)
        if title == "KDE Plasma":
            self.assertIn("[Brixel] KDE: gave back global_shortcuts_blocked", host.brixel_lines())
        # And the desktop's own keys act again.
        xdotool(x, "key", show_desktop)
        self.assertTrue(wait_until(lambda: self.showing_desktop(x), timeout=20))
        host.stop()


if __name__ == "__main__":
    unittest.main()
