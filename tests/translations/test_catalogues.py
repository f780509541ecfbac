"""The template po/brixel.pot and the translations against the sources they come from.

Every text the sources mark (code, desktop entry, AppStream metadata) is in the
template the build extracts; the template in po/ is that same template; every
language in po/LINGUAS translates every text of it, keeps its placeholders and
compiles without a complaint."""

import glob
import json
import os
import re
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

SOURCE_DIR = os.environ.get("BRIXEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("BRIXEL_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
PO_DIR = os.path.join(SOURCE_DIR, "po")
BUILD_TEMPLATE = os.path.join(BUILD_DIR, "po", "brixel.pot")

# _("..."), N_("..."), with adjacent literals joined; C_("context", "...") and NC_ too;
# NP_("one", "many"), a text and its plural.
C_STRING = r'"(?:[^"\\]|\\.)*"'
MARK = re.compile(r'\b(N?C_)\(\s*(%s)\s*,\s*((?:%s\s*)+)\)|\b(N?_)\(\s*((?:%s\s*)+)\)' % (C_STRING, C_STRING, C_STRING))
PLURAL_MARK = re.compile(r'\bNP_\(\s*((?:%s\s*)+),\s*((?:%s\s*)+)\)' % (C_STRING, C_STRING))


def c_literals(text):
    return "".join(json.loads(s) for s in re.findall(C_STRING, text))


def read_po(path):
    """[(context, msgid, msgstr, flags)] of a .po or .pot file, header included. A text
    with a plural gives one entry for each form: its first under msgid, the others
    under msgid_plural, so each form is judged against the English it stands for."""
    entries = []
    with open(path, encoding="utf-8") as f:
        blocks = f.read().split("\n\n")
    for block in blocks:
        fields, flags, current = {}, set(), None
        for line in block.splitlines():
            if line.startswith("#,"):
                flags.update(flag.strip() for flag in line[2:].split(","))
            elif line.startswith("#~"):
                fields.setdefault("obsolete", True)
            elif line.startswith("#"):
                continue
            elif line.startswith('"') and current:
                fields[current] += json.loads(line)
            else:
                m = re.match(r'^(msgctxt|msgid|msgid_plural|msgstr(?:\[\d+\])?) (".*")$', line)
                if m:
                    current = m.group(1)
                    fields[current] = json.loads(m.group(2))
        if "msgid_plural" in fields:
            forms = sorted((int(k[7:-1]), v) for k, v in fields.items() if k.startswith("msgstr["))
            for n, msgstr in forms:
                entries.append((fields.get("msgctxt"), fields["msgid"] if n == 0 else fields["msgid_plural"],
                                msgstr, flags | {"plural"}))
            continue
        if "msgid" in fields or "obsolete" in fields:
            entries.append((fields.get("msgctxt"), fields.get("msgid"), fields.get("msgstr"),
                            flags | ({"obsolete"} if "obsolete" in fields else set())))
    return entries


def ids(path):
    return {(ctx, msgid) for ctx, msgid, _, flags in read_po(path) if msgid and "obsolete" not in flags}


def potfiles():
    with open(os.path.join(PO_DIR, "POTFILES")) as f:
        return [l.strip() for l in f if l.strip() and not l.startswith("#")]


def linguas():
    with open(os.path.join(PO_DIR, "LINGUAS")) as f:
        return [l.strip() for l in f if l.strip() and not l.startswith("#")]


def marked_in_code(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = set()
    for m in PLURAL_MARK.finditer(text):
        found.update({(None, c_literals(m.group(1))), (None, c_literals(m.group(2)))})
    for m in MARK.finditer(text):
        if m.group(1):
            found.add((json.loads(m.group(2)), c_literals(m.group(3))))
        else:
            found.add((None, c_literals(m.group(5))))
    return found


def marked_in_desktop_entry(path):
    # The launcher's actions keep their own file, where Name is the text to translate.
    keys = ("Name",) if path.endswith("-actions.desktop.in") else ("GenericName", "Comment", "Keywords")
    found = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key in keys:
                found.add((None, value))
    return found


def marked_in_metainfo(path):
    root = ET.parse(path).getroot()
    found = set()
    for element in root.iter():
        if element.tag in ("name", "developer_name", "summary", "caption", "p", "li") \
                and element.get("translate") != "no":
            found.add((None, " ".join("".join(element.itertext()).split())))
    return found


class TemplateTest(unittest.TestCase):
    def test_holds_every_text_the_sources_mark(self):
        template = ids(BUILD_TEMPLATE)
        listed = set(potfiles())
        code = [os.path.relpath(p, SOURCE_DIR) for p in
                glob.glob(os.path.join(SOURCE_DIR, "src", "**", "*.[ch]*"), recursive=True)]
        marked_anywhere = 0
        for path in code:
            marked = marked_in_code(os.path.join(SOURCE_DIR, path))
            if not marked:
                continue
            marked_anywhere += len(marked)
            with self.subTest(path=path):
                self.assertIn(path, listed, "marks texts but is not in po/POTFILES")
                self.assertLessEqual(marked, template, "marked but missing from the template")
        self.assertGreater(marked_anywhere, 20, "the code marks hardly any text")
        for path in listed:
            if path.endswith(".desktop.in"):
                marked = marked_in_desktop_entry(os.path.join(SOURCE_DIR, path))
            elif path.endswith(".xml.in"):
                marked = marked_in_metainfo(os.path.join(SOURCE_DIR, path))
            else:
                continue
            with self.subTest(path=path):
                self.assertTrue(marked)
                self.assertLessEqual(marked, template, "translatable but missing from the template")
        # Names filled in by the build are never texts to translate.
        self.assertFalse([msgid for _, msgid in template if "@" in msgid])

    def test_template_in_po_is_the_one_the_sources_give(self):
        self.assertEqual(ids(os.path.join(PO_DIR, "brixel.pot")), ids(BUILD_TEMPLATE),
                         "po/brixel.pot is stale: build the target update-po")


class TranslationTest(unittest.TestCase):
    def test_every_language_translates_the_whole_template(self):
        template = ids(BUILD_TEMPLATE)
        self.assertEqual(sorted(linguas()), sorted(os.path.basename(p)[:-3]
                                                   for p in glob.glob(os.path.join(PO_DIR, "*.po"))))
        for lang in linguas():
            path = os.path.join(PO_DIR, lang + ".po")
            with self.subTest(lang=lang):
                entries = read_po(path)
                header = next(msgstr for _, msgid, msgstr, _ in entries if msgid == "")
                self.assertIn(f"\nLanguage: {lang}\n", "\n" + header)
                self.assertIn("charset=UTF-8", header)
                self.assertEqual(ids(path), template, "not the template's texts")
                self.assertEqual([e[1] for e in entries if "obsolete" in e[3]], [], "obsolete entries")
                for ctx, msgid, msgstr, flags in entries:
                    if not msgid:
                        continue
                    self.assertTrue(msgstr, f"untranslated: {msgid!r}")
                    self.assertNotIn("fuzzy", flags, f"fuzzy: {msgid!r}")
                    self.assertEqual(sorted(re.findall(r"\{\w+\}", msgstr)),
                                     sorted(re.findall(r"\{\w+\}", msgid)), f"placeholders of {msgid!r}")
                    self.assertEqual(msgstr.endswith(";"), msgid.endswith(";"), f"list of {msgid!r}")
                    self.assertEqual(msgstr != msgstr.strip(), msgid != msgid.strip(), f"spaces of {msgid!r}")

    def test_catalogues_compile_without_complaint(self):
        with tempfile.TemporaryDirectory() as scratch:
            for lang in linguas():
                with self.subTest(lang=lang):
                    out = subprocess.run(["msgfmt", "--check", "--verbose", "-o", os.path.join(scratch, lang + ".mo"),
                                          os.path.join(PO_DIR, lang + ".po")], capture_output=True, text=True)
                    self.assertEqual(out.returncode, 0, out.stderr)
                    self.assertRegex(out.stderr.strip(), r"^\d+ translated messages\.$")


if __name__ == "__main__":
    unittest.main()
