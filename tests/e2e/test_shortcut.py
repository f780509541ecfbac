"""Brixel's GNOME keyboard shortcut, through the page's commands into the real store
(keyfile and dconf): a free key is suggested, a key another GNOME shortcut has (one
of the window manager's, another custom one) and a text that is no key are refused,
the shortcut is added as GNOME's own custom keybinding running `brixel --lock`, a
lock and its unlock leave it alone, and removing it leaves the user's other custom
shortcut as it was."""

import os
import shlex
import subprocess
import tempfile
import shutil
import unittest

from harness import Home, TestHost, XServer
from reliability_support import js_call

MEDIA = "org.gnome.settings-daemon.plugins.media-keys"
CUSTOM = MEDIA + ".custom-keybinding"
BASE = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/"
OWN = BASE + "brixel-lock/"
USERS = BASE + "custom0/"


class ShortcutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer()
        cls.addClassCleanup(cls.x.close)

    def store(self, backend):
        """A home on `backend`, its session bus for dconf, with a user's own custom
        shortcut and a window-manager key of their own."""
        home = Home()
        self.addCleanup(home.close)
        runtime = tempfile.mkdtemp(prefix="brixel-run-")
        os.chmod(runtime, 0o700)
        self.addCleanup(shutil.rmtree, runtime, True)
        env = home.env(self.x.display, GSETTINGS_BACKEND=backend, XDG_RUNTIME_DIR=runtime)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

        def end_bus():
            bus.terminate()
            bus.wait(10)
            bus.stdout.close()
        self.addCleanup(end_bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        gs = lambda *args: subprocess.run(["gsettings", *args], env=env, capture_output=True,
                                          text=True, check=True).stdout.strip()
        gs("set", "org.gnome.desktop.wm.keybindings", "close", "['<Alt>F4', '<Super>q']")
        gs("set", f"{CUSTOM}:{USERS}", "name", "Terminal")
        gs("set", f"{CUSTOM}:{USERS}", "command", "xterm")
        gs("set", f"{CUSTOM}:{USERS}", "binding", "<Super>F11")
        gs("set", MEDIA, "custom-keybindings", f"['{USERS}']")
        return env, gs

    def check_store(self, backend):
        env, gs = self.store(backend)
        host = TestHost(env)
        self.addCleanup(host.stop)
        call = lambda name, args=None: host.js(js_call(name, args))

        options = call("get_options")["value"]
        self.assertEqual(options["shortcut"], {"binding": None, "suggested": "<Super>F12"})

        refusals = [("<Super>q", "taken"), ("<Super>Q", "taken"), ("<Super>F11", "taken"),
                    ("<Super>", "invalid"), ("not a key", "invalid"), ("", "invalid")]
        for binding, reason in refusals:
            with self.subTest(binding=binding):
                self.assertEqual(call("set_shortcut", {"binding": binding}),
                                 {"ok": True, "value": {"ok": False, "reason": reason}})
        self.assertEqual(gs("get", MEDIA, "custom-keybindings"), f"['{USERS}']")

        self.assertEqual(call("set_shortcut", {"binding": "<Super>F12"}),
                         {"ok": True, "value": {"ok": True}})
        self.assertEqual(gs("get", MEDIA, "custom-keybindings"), f"['{USERS}', '{OWN}']")
        self.assertEqual(gs("get", f"{CUSTOM}:{OWN}", "name"), "'Lock with Brixel'")
        self.assertEqual(gs("get", f"{CUSTOM}:{OWN}", "binding"), "'<Super>F12'")
        command = shlex.split(gs("get", f"{CUSTOM}:{OWN}", "command")[1:-1])
        # The test host lies apart from the build's `brixel`: it names the installed one.
        self.assertTrue(os.path.isabs(command[0]), command)
        self.assertEqual((os.path.basename(command[0]), command[1:]), ("brixel", ["--lock"]))
        # Its own key is no other shortcut's: still the one suggested.
        self.assertEqual(call("get_options")["value"]["shortcut"],
                         {"binding": "<Super>F12", "suggested": "<Super>F12"})

        # A lock and its unlock leave it alone.
        self.assertEqual(call("lock"), {"ok": True, "value": "ok"})
        self.assertEqual(gs("get", f"{CUSTOM}:{OWN}", "binding"), "'<Super>F12'")
        self.assertEqual(call("unlock"), {"ok": True, "value": None})
        self.assertEqual(gs("get", MEDIA, "custom-keybindings"), f"['{USERS}', '{OWN}']")
        self.assertEqual(gs("get", f"{CUSTOM}:{OWN}", "binding"), "'<Super>F12'")

        self.assertEqual(call("remove_shortcut"), {"ok": True, "value": None})
        self.assertEqual(gs("get", MEDIA, "custom-keybindings"), f"['{USERS}']")
        self.assertEqual(gs("get", f"{CUSTOM}:{OWN}", "binding"), "''")
        self.assertEqual(gs("get", f"{CUSTOM}:{USERS}", "binding"), "'<Super>F11'")
        self.assertEqual(call("get_options")["value"]["shortcut"]["binding"], None)

    def test_keyfile(self):
        self.check_store("keyfile")

    def test_dconf(self):
        self.check_store("dconf")


if __name__ == "__main__":
    unittest.main()
