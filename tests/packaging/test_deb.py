"""The Debian package: its control fields and dependencies, then a real install with
apt, the installed program started from its desktop entry under Xvfb, and a purge
that leaves nothing behind. Installing needs root; elsewhere the tests are skipped."""

import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import uuid

from packaging_checks import (APP_ID, CPACK, BUILD_DIR, INSTALLED_FILES, PROGRAM_PACKAGES, VERSION,
                              control_field, library_paths, main, needed_libraries, owning_package,
                              parse_depends, read_desktop_entry, run)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import Home, XServer, wait_until  # noqa: E402
import proc_reader  # noqa: E402

PACKAGE = "brixel"
PREFIX = "/usr"
# The runtime libraries the program is built on, by package.
LIBRARY_PACKAGES = ["libgtk-3-0", "libwebkit2gtk-4.1-0", "libxcb1", "libxcb-xinput0", "libxcb-xkb1", "libbrotli1",
                    "libglib2.0-0"]
APT_ENV = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
APT_OPTIONS = ["-y", "-q", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=120"]


def build_deb(out_dir, *cpack_args):
    out = run(CPACK, "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
              "-B", out_dir, *cpack_args, cwd=BUILD_DIR)
    if out.returncode != 0:
        raise AssertionError("cpack failed:\n" + out.stdout + out.stderr)
    debs = glob.glob(os.path.join(out_dir, f"{PACKAGE}_{VERSION}_*.deb"))
    if len(debs) != 1:
        raise AssertionError(f"expected one {PACKAGE}_{VERSION}_*.deb in {out_dir}, found {debs}")
    return debs[0]


def package_paths(deb):
    """Every path the package holds, as installed (directories included)."""
    out = run("dpkg-deb", "--contents", deb, check=True).stdout
    paths = (line.split(None, 5)[5].split(" -> ")[0] for line in out.splitlines() if line)
    return {os.path.normpath(p.lstrip(".")) or "/" for p in paths} - {"/"}


def is_installed(package):
    out = run("dpkg-query", "--show", "--showformat=${db:Status-Status}", package)
    return out.returncode == 0 and out.stdout.strip() == "installed"


def purge(package):
    return run("apt-get", "remove", "--purge", *APT_OPTIONS, package, env=APT_ENV)


def processes_with_marker(marker):
    """Processes whose environment holds our marker: only the ones this test started."""
    return [pid for pid in proc_reader.pids()
            if marker.encode() in proc_reader.nul_separated(pid, "environ")]


class PackageWork:
    """A scratch folder holding freshly built packages, removed afterwards."""

    @classmethod
    def make_work_dir(cls):
        for tool in ("dpkg", "dpkg-deb", "readelf", "ldd"):
            if shutil.which(tool) is None:
                raise AssertionError(f"{tool} is missing")
        cls.work = tempfile.mkdtemp(prefix="brixel-deb-")
        os.chmod(cls.work, 0o755)  # apt reads local packages as its own unprivileged user
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)


class PackageContentsTest(PackageWork, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_work_dir()
        cls.deb = build_deb(os.path.join(cls.work, "default"))
        # What a host without dpkg-shlibdeps would build: the fixed library list.
        cls.fallback_deb = build_deb(os.path.join(cls.work, "fallback"), "-D", "BRIXEL_DEB_SHLIBDEPS=OFF")
        cls.unpacked = os.path.join(cls.work, "unpacked")
        run("dpkg-deb", "--extract", cls.deb, cls.unpacked, check=True)

    def test_control_fields(self):
        arch = run("dpkg", "--print-architecture", check=True).stdout.strip()
        for deb in (self.deb, self.fallback_deb):
            with self.subTest(deb=deb):
                self.assertEqual(os.path.basename(deb), f"{PACKAGE}_{VERSION}_{arch}.deb")
                self.assertEqual(control_field(deb, "Package"), PACKAGE)
                self.assertEqual(control_field(deb, "Version"), VERSION)
                self.assertEqual(control_field(deb, "Architecture"), arch)
                self.assertEqual(control_field(deb, "Section"), "utils")
                self.assertRegex(control_field(deb, "Maintainer"), r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")
                summary, *body = control_field(deb, "Description").split("\n")
                self.assertTrue(summary.strip() and len(summary) <= 80, summary)
                self.assertTrue(body and all(line.startswith(" ") for line in body), body)

    def check_depends_cover_binary(self, deb):
        depends = parse_depends(control_field(deb, "Depends"))
        for program, package in PROGRAM_PACKAGES.items():
            self.assertIn(package, depends, f"{program} comes from {package}")
        binary = os.path.join(self.unpacked, "usr", "bin", "brixel")
        paths = library_paths(binary)
        for soname in needed_libraries(binary):
            with self.subTest(library=soname):
                self.assertIn(soname, paths, f"{soname} does not resolve on this machine")
                package = owning_package(paths[soname])
                self.assertIsNotNone(package, f"no installed package ships {paths[soname]}")
                self.assertIn(package, depends, f"{soname} needs {package}")
        return depends

    def test_depends_from_shlibdeps(self):
        if shutil.which("dpkg-shlibdeps") is None:
            self.skipTest("dpkg-shlibdeps is not installed; the default package uses the fixed list")
        depends = self.check_depends_cover_binary(self.deb)
        self.assertTrue(depends["libc6"], "dpkg-shlibdeps gives libc6 a minimum version")

    def test_depends_without_shlibdeps(self):
        depends = self.check_depends_cover_binary(self.fallback_deb)
        for package in LIBRARY_PACKAGES:
            self.assertIn(package, depends)
        # Every named version is available: apt would install this package here.
        out = run("apt-get", "install", "--simulate", "-q", "-o", "Debug::NoLocking=1",
                  self.fallback_deb, env=APT_ENV)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)



class InstallTest(PackageWork, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("installing the package needs root (CI runs as root); skipped")
        if shutil.which("apt-get") is None:
            raise AssertionError("apt-get is missing")
        cls.make_work_dir()
        cls.deb = build_deb(cls.work)

    def test_install_launch_and_purge(self):
        if is_installed(PACKAGE):
            print(f"{PACKAGE} is installed already (left by an earlier run?); purging it first",
                  file=sys.stderr)
            self.assertEqual(purge(PACKAGE).returncode, 0)
        expected = sorted(os.path.normpath(os.path.join(PREFIX, f)) for f in INSTALLED_FILES)
        self.assertEqual([p for p in expected if os.path.lexists(p)], [],
                         "files of the package exist before installing")
        # Directories such as /usr/share/icons/hicolor/48x48/apps may be shared with others.
        existed_before = {p for p in package_paths(self.deb) if os.path.lexists(p)}

        listed = []
        try:
            out = run("apt-get", "install", *APT_OPTIONS, self.deb, env=APT_ENV)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            listed = [p for p in run("dpkg", "--listfiles", PACKAGE, check=True).stdout.split("\n")
                      if p and p != "/."]
            self.assertEqual(sorted(p for p in listed if not os.path.isdir(p)), expected)
            self.assertTrue(os.access("/usr/bin/brixel", os.X_OK))
            self.check_launch_from_desktop_entry()
        finally:
            out = purge(PACKAGE)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertFalse(is_installed(PACKAGE))
        left = [p for p in listed if p not in existed_before and os.path.lexists(p)]
        self.assertEqual(left, [], "left behind after purge")

    def check_launch_from_desktop_entry(self):
        """Starts the installed entry the way a desktop's application list does (GIO), then
        finds its window and ties it back to the entry through WM_CLASS."""
        desktop_file = f"/usr/share/applications/{APP_ID}.desktop"
        entry = read_desktop_entry(desktop_file)
        x = XServer()
        home = Home()
        marker = f"BRIXEL_PACKAGING_RUN={uuid.uuid4()}"
        name, value = marker.split("=", 1)
        env = home.env(x.display, **{name: value})
        env["PATH"] = "/usr/bin:/bin"  # the installed program, never the build tree's
        launcher_log = os.path.join(home.root, "launcher.log")

        def launcher_output():
            with open(launcher_log) as f:
                return f.read()

        try:
            with open(launcher_log, "w") as log:
                launched = subprocess.run(["gio", "launch", desktop_file], env=env, stdout=log,
                                          stderr=subprocess.STDOUT, timeout=30)
            self.assertEqual(launched.returncode, 0, launcher_output())

            def visible_window():
                out = x.run("xdotool", "search", "--onlyvisible", "--name", "^Brixel$")
                return out.stdout.split()
            windows = wait_until(visible_window, timeout=60, interval=0.2)
            self.assertTrue(windows, "no Brixel window appeared:\n" + launcher_output())
            window = windows[0]

            wm_class = x.run("xprop", "-id", window, "WM_CLASS").stdout
            instance_and_class = re.findall(r'"([^"]*)"', wm_class)
            self.assertIn(entry["StartupWMClass"], instance_and_class, wm_class)

            pid = int(x.run("xdotool", "getwindowpid", window).stdout.strip())
            self.assertIn(pid, processes_with_marker(marker))
            # `brixel` becomes the application in the same process.
            self.assertEqual(os.readlink(f"/proc/{pid}/exe"), "/usr/libexec/brixel/brixel-app")
        finally:
            self.stop_processes(marker)
            x.close()
            home.close()

    @staticmethod
    def stop_processes(marker):
        for pid in processes_with_marker(marker):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        if not wait_until(lambda: not processes_with_marker(marker), timeout=10):
            for pid in processes_with_marker(marker):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


if __name__ == "__main__":
    main()
