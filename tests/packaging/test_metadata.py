"""The desktop entry and AppStream metadata validate, agree with each other and with
the build, and `cmake --install` lays out a tree that a desktop can use as it is."""

import filecmp
import gzip
import os
import shutil
import stat
import tempfile
import unittest
import xml.etree.ElementTree as ET

from packaging_checks import (APP_ID, AUTOSTART_DIR, AUTOSTART_FILE, BUILD_DIR, CMAKE, DESKTOP_FILE, ICON_SIZES, INSTALLED_FILES,
                              LANGUAGES, METAINFO_FILE, SOURCE_DIR, VERSION, main, png_header,
                              read_desktop_entry, read_desktop_group, run)

XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"


def validate_entry(case, path):
    """desktop-file-validate on the file exactly as it is: no remark at all."""
    out = run("desktop-file-validate", path)
    case.assertEqual(out.returncode, 0, out.stdout + out.stderr)
    case.assertEqual(out.stdout + out.stderr, "", "warnings or hints from desktop-file-validate")


class DesktopEntryTest(unittest.TestCase):
    def test_validates_without_any_remark(self):
        validate_entry(self, DESKTOP_FILE)
        validate_entry(self, AUTOSTART_FILE)

    def test_launcher_fields(self):
        entry = read_desktop_entry(DESKTOP_FILE)
        # A launcher without arguments: the program takes none, so no field codes either.
        self.assertEqual(entry["Exec"], "brixel")
        self.assertEqual(entry["Icon"], APP_ID)
        # The window carries the application id as its WM_CLASS instance (g_set_prgname),
        # which is how docks tie the running window to this entry.
        self.assertEqual(entry["StartupWMClass"], APP_ID)
        # One Brixel per session: a second launch shows the running window. GNOME
        # Shell reads this key too; the newer SingleMainWindow is an error to the
        # desktop-file-validate of Debian 12.
        self.assertEqual(entry["X-GNOME-SingleWindow"], "true")
        self.assertNotIn("SingleMainWindow", entry)
        keywords = entry["Keywords"].rstrip(";").split(";")
        for word in ("clean", "keyboard", "lock"):
            self.assertIn(word, keywords)
        self.assertTrue(entry["Comment"].strip())
        self.assertIn("Utility", entry["Categories"].split(";"))

    def test_translated_into_every_language(self):
        entry = read_desktop_entry(DESKTOP_FILE)
        for lang in LANGUAGES:
            for key in ("GenericName", "Comment", "Keywords"):
                with self.subTest(lang=lang, key=key):
                    self.assertTrue(entry.get(f"{key}[{lang}]", "").strip())
                    self.assertNotEqual(entry[f"{key}[{lang}]"], entry[key])
            # The product's name is the same in every language.
            self.assertNotIn(f"Name[{lang}]", entry)


    def test_lock_action_runs_brixel_lock_named_in_every_language(self):
        self.assertEqual(read_desktop_entry(DESKTOP_FILE)["Actions"], "lock;")
        action = read_desktop_group(DESKTOP_FILE, "Desktop Action lock")
        self.assertEqual(action["Exec"], "brixel --lock")
        self.assertEqual(action["Name"], "Lock Now")
        for lang in LANGUAGES:
            with self.subTest(lang=lang):
                self.assertTrue(action.get(f"Name[{lang}]", "").strip())
                self.assertNotEqual(action[f"Name[{lang}]"], action["Name"])


class AutostartEntryTest(unittest.TestCase):
    def test_heals_at_login_without_a_window_or_a_menu_entry(self):
        entry = read_desktop_entry(AUTOSTART_FILE)
        self.assertEqual(entry["Exec"], "brixel --restore")
        self.assertEqual(entry["TryExec"], "brixel")
        self.assertEqual(entry["NoDisplay"], "true")
        self.assertEqual(entry["Type"], "Application")


class MetainfoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = ET.parse(METAINFO_FILE).getroot()

    def test_validates_without_any_remark(self):
        out = run("appstreamcli", "validate", "--no-net", "--pedantic", "--explain", METAINFO_FILE)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        remarks = [l for l in out.stdout.splitlines() if l.strip()[:2] in ("E:", "W:", "I:", "P:")]
        self.assertEqual(remarks, [], out.stdout)

    def test_describes_this_build(self):
        self.assertEqual(self.root.get("type"), "desktop-application")
        self.assertEqual(self.root.findtext("id"), APP_ID)
        launchable = self.root.find("launchable")
        self.assertEqual((launchable.get("type"), launchable.text), ("desktop-id", APP_ID + ".desktop"))
        self.assertEqual(self.root.findtext("project_license"), "MIT")
        self.assertTrue(self.root.findtext("developer_name").strip())
        self.assertTrue(self.root.find("content_rating").get("type").startswith("oars-"))
        releases = self.root.findall("releases/release")
        self.assertEqual(releases[0].get("version"), VERSION, "newest release must be this version")
        self.assertRegex(releases[0].get("date"), r"^\d{4}-\d{2}-\d{2}$")
        images = [os.path.basename(i.text) for i in self.root.findall("screenshots/screenshot/image")]
        self.assertEqual(images, ["idle.png", "locked.png"])

    def test_translated_into_every_language(self):
        def texts(parent, tag, lang):
            return [e for e in parent.findall(tag) if e.get(XML_LANG) == lang]
        description = self.root.find("description")
        for lang in LANGUAGES:
            with self.subTest(lang=lang):
                self.assertEqual(len(texts(self.root, "summary", lang)), 1)
                # Every paragraph and list item, in its place.
                for tag in ("p", "ul/li"):
                    self.assertEqual(len(texts(description, tag, lang)), len(texts(description, tag, None)), tag)
                for screenshot in self.root.findall("screenshots/screenshot"):
                    self.assertEqual(len(texts(screenshot, "caption", lang)), 1)
                self.assertEqual(texts(self.root, "name", lang), [])
                self.assertEqual(texts(self.root, "developer_name", lang), [])


class InstallTreeTest(unittest.TestCase):
    """cmake --install with DESTDIR, as a distribution's packaging would run it."""

    @classmethod
    def setUpClass(cls):
        cls.destdir = tempfile.mkdtemp(prefix="brixel-install-")
        cls.addClassCleanup(shutil.rmtree, cls.destdir, ignore_errors=True)
        out = run(CMAKE, "--install", BUILD_DIR, "--prefix", "/usr",
                  env={**os.environ, "DESTDIR": cls.destdir})
        if out.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + out.stdout + out.stderr)
        cls.prefix = os.path.join(cls.destdir, "usr")

    def path(self, relative):
        return os.path.join(self.prefix, relative)

    def test_installs_exactly_the_expected_files(self):
        found = sorted(os.path.relpath(os.path.join(d, f), self.prefix)
                       for d, _, files in os.walk(self.destdir) for f in files)
        self.assertEqual(found, INSTALLED_FILES)
        mode = os.stat(self.path("bin/brixel")).st_mode
        self.assertTrue(mode & stat.S_IXOTH, "bin/brixel is not executable")

    def test_installed_entries_validate_as_installed(self):
        for installed in (self.path(f"share/applications/{APP_ID}.desktop"),
                          self.path(f"{AUTOSTART_DIR}/{APP_ID}-restore.desktop")):
            with self.subTest(installed):
                validate_entry(self, installed)

    def test_autostart_entry_goes_where_desktops_look(self):
        installed = self.path(f"{AUTOSTART_DIR}/{APP_ID}-restore.desktop")
        self.assertTrue(filecmp.cmp(installed, AUTOSTART_FILE, shallow=False))
        mode = os.stat(self.path("libexec/brixel/brixel-app")).st_mode
        self.assertTrue(mode & stat.S_IXOTH, "libexec/brixel/brixel-app is not executable")

    def test_icons_are_rendered_at_their_sizes(self):
        for size in ICON_SIZES:
            with self.subTest(size=size):
                png = self.path(f"share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png")
                width, height, depth, colour = png_header(png)
                self.assertEqual((width, height), (size, size))
                self.assertEqual((depth, colour), (8, 6), "expected 8-bit RGBA")
        svg = self.path(f"share/icons/hicolor/scalable/apps/{APP_ID}.svg")
        self.assertTrue(filecmp.cmp(svg, os.path.join(SOURCE_DIR, "ui", "icon.svg"), shallow=False))

    def test_entry_points_at_installed_program_and_icon(self):
        entry = read_desktop_entry(self.path(f"share/applications/{APP_ID}.desktop"))
        self.assertTrue(os.path.isfile(self.path("bin/" + entry["Exec"].split()[0])))
        self.assertTrue(os.path.isfile(self.path("bin/" + entry["TryExec"])))
        icon = entry["Icon"]
        for size in ICON_SIZES:
            self.assertTrue(os.path.isfile(self.path(f"share/icons/hicolor/{size}x{size}/apps/{icon}.png")))

    def test_manual_page_and_changelog_describe_this_version(self):
        page = self.path("share/man/man1/brixel.1.gz")
        out = run("man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page,
                  env={**os.environ, "LC_ALL": "C.UTF-8", "MANWIDTH": "80"})
        self.assertEqual((out.returncode, out.stderr), (0, ""))
        with gzip.open(page, "rt", encoding="utf-8") as f:
            self.assertIn(f'"Brixel {VERSION}"', f.readline())
        changelog = self.path("share/doc/brixel/changelog.gz")
        with gzip.open(changelog, "rt", encoding="utf-8") as f, tempfile.NamedTemporaryFile("w") as plain:
            plain.write(f.read())
            plain.flush()
            out = run("dpkg-parsechangelog", "--file", plain.name, "--show-field", "Version")
        self.assertEqual((out.returncode, out.stdout.strip()), (0, VERSION), out.stderr)

    def test_tree_validates_as_a_whole(self):
        # Cross-checks the metadata against the installed desktop entry and icons.
        out = run("appstreamcli", "validate-tree", "--no-net", "--pedantic", "--explain", self.destdir)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        remarks = [l for l in out.stdout.splitlines() if l.strip()[:2] in ("E:", "W:", "I:", "P:")]
        self.assertEqual(remarks, [], out.stdout)


if __name__ == "__main__":
    main()
