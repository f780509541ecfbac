"""Helpers shared by the packaging tests: build facts from the environment, desktop
entries, PNG headers, Debian control fields and the packages behind shared libraries."""

import configparser
import os
import re
import struct
import subprocess
import sys
import unittest

SOURCE_DIR = os.environ.get("BRIXEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("BRIXEL_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
VERSION = os.environ.get("BRIXEL_VERSION", "1.0.1")
APP_ID = os.environ.get("BRIXEL_APP_ID", "com.brixel.app")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")

DESKTOP_FILE = os.path.join(BUILD_DIR, "packaging", APP_ID + ".desktop")
AUTOSTART_FILE = os.path.join(BUILD_DIR, "packaging", APP_ID + "-restore.desktop")
# Desktops read autostart entries here whatever the prefix (relative to the prefix /usr).
AUTOSTART_DIR = "../etc/xdg/autostart"
METAINFO_FILE = os.path.join(BUILD_DIR, "packaging", APP_ID + ".metainfo.xml")
ICON_SIZES = (16, 32, 48, 64, 128, 256)


def _linguas():
    with open(os.path.join(SOURCE_DIR, "po", "LINGUAS")) as f:
        return tuple(l.strip() for l in f if l.strip() and not l.startswith("#"))


# The languages with a catalogue, as po/LINGUAS lists them.
LANGUAGES = _linguas()

# Every file an installation holds, relative to the prefix.
INSTALLED_FILES = sorted(
    ["bin/brixel",
     "libexec/brixel/brixel-app",
     f"../etc/xdg/autostart/{APP_ID}-restore.desktop",
     f"share/applications/{APP_ID}.desktop",
     f"share/metainfo/{APP_ID}.metainfo.xml",
     f"share/glib-2.0/schemas/{APP_ID}.gschema.xml",
     f"share/icons/hicolor/scalable/apps/{APP_ID}.svg",
     "share/man/man1/brixel.1.gz",
     "share/doc/brixel/changelog.gz",
     "share/doc/brixel/copyright"]
    + [f"share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png" for s in ICON_SIZES]
    + [f"share/locale/{lang}/LC_MESSAGES/brixel.mo" for lang in LANGUAGES])

# The programs Brixel starts, by the package that ships them.
PROGRAM_PACKAGES = {"gsettings": "libglib2.0-bin", "systemd-inhibit": "systemd", "xdg-open": "xdg-utils"}


def run(*argv, **kw):
    return subprocess.run(list(argv), capture_output=True, text=True, **kw)


def read_desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str  # keys are case-sensitive
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return dict(parser["Desktop Entry"])


def read_desktop_group(path, group):
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return dict(parser[group])


def png_header(path):
    """(width, height, bit depth, colour type) from a PNG's IHDR chunk."""
    with open(path, "rb") as f:
        head = f.read(26)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise ValueError(f"{path} is not a PNG file")
    return struct.unpack(">IIBB", head[16:26])


def control_field(deb, field):
    out = run("dpkg-deb", "--field", deb, field, check=True).stdout
    return out.rstrip("\n")


def parse_depends(text):
    """{package: [(operator, version), ...]} of a Depends field without alternatives."""
    result = {}
    for clause in filter(None, (c.strip() for c in text.split(","))):
        if "|" in clause:
            raise ValueError(f"unexpected alternative in Depends: {clause}")
        m = re.fullmatch(r"([a-z0-9][a-z0-9.+-]+)(?::[a-z0-9]+)?\s*(?:\(\s*(<<|<=|=|>=|>>)\s*([^)\s]+)\s*\))?", clause)
        if not m:
            raise ValueError(f"malformed Depends clause: {clause!r}")
        result.setdefault(m.group(1), [])
        if m.group(2):
            result[m.group(1)].append((m.group(2), m.group(3)))
    return result


def needed_libraries(binary):
    out = run("readelf", "--dynamic", "--wide", binary, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def library_paths(binary):
    """soname -> path, as the dynamic loader resolves them on this machine."""
    out = run("ldd", binary, check=True).stdout
    return dict(re.findall(r"^\s*(\S+) => (/\S+)", out, re.MULTILINE))


def owning_package(path):
    """The installed package that ships a file, trying the /lib and /usr/lib spellings."""
    real = os.path.realpath(path)
    candidates = {path, real}
    for p in list(candidates):
        if p.startswith("/usr/lib/"):
            candidates.add(p[len("/usr"):])
        elif p.startswith("/lib/"):
            candidates.add("/usr" + p)
    for p in sorted(candidates):
        out = run("dpkg-query", "--search", p)
        if out.returncode == 0:
            return out.stdout.split(":")[0].split(",")[0].strip()
    return None


def main():
    """Runs this module's tests; exits 77 when every test was skipped."""
    program = unittest.main(module="__main__", exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped and len(result.skipped) >= result.testsRun:
        sys.exit(77)
    sys.exit(0)
