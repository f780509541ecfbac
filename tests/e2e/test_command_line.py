"""The `brixel` command of the build tree, as scripts/run.sh starts it: its help has a
summary line, an argument or an unknown option is refused with a clear line, a
pointer to --help and the usage status (never a GLib critical), and it speaks the
user's language from the build tree's own catalogues."""

import os
import subprocess
import unittest

from harness import BUILD_DIR, Home, Locales

BRIXEL = os.path.join(BUILD_DIR, "brixel")
SUMMARY = {
    "C.UTF-8": "Makes the keyboard and the pointer buttons do nothing while you wipe your computer.",
    "de_DE.UTF-8": "Lässt Tastatur und Zeigertasten nichts tun, während Sie Ihren Computer abwischen.",
    "fr_FR.UTF-8": "Rend le clavier et les boutons du pointeur inactifs pendant que vous nettoyez votre ordinateur.",
}


class CommandLineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.locales = Locales("de_DE.UTF-8", "fr_FR.UTF-8")
        cls.addClassCleanup(cls.locales.close)
        cls.home = Home()
        cls.addClassCleanup(cls.home.close)

    def brixel(self, *args, locale="C.UTF-8"):
        env = self.home.env()
        env.pop("DISPLAY", None)  # nothing here may need a display
        lang = {"LANG": locale, "LC_ALL": locale} if locale.startswith("C.") else self.locales.env(locale)
        env.update({k: v for k, v in lang.items() if v is not None})
        env.pop("LANGUAGE", None)
        return subprocess.run([BRIXEL, *args], env=env, capture_output=True, text=True, timeout=30)

    def test_help_has_a_summary_in_each_language(self):
        for locale, summary in SUMMARY.items():
            with self.subTest(locale=locale):
                out = self.brixel("--help", locale=locale)
                self.assertEqual(out.returncode, 0, out.stderr)
                lines = out.stdout.splitlines()
                # "Usage:", the command, a blank line, then the summary.
                self.assertEqual(lines[3].split(".")[0] + ".", summary, out.stdout)
                for option in ("--version", "--restore"):
                    self.assertIn(option, out.stdout)

    def test_arguments_it_cannot_follow_are_refused_clearly(self):
        cases = [
            (["foo"], "[Brixel] Brixel takes no file or other argument: “foo”. Try “brixel --help” to see the options."),
            (["--bogus"], "[Brixel] Unknown option --bogus. Try “brixel --help” to see the options."),
            (["--version", "foo"], "[Brixel] Brixel takes no file or other argument: “foo”. Try “brixel --help” "
                                   "to see the options."),
            (["--", "--version"], "[Brixel] Brixel takes no file or other argument: “--version”. Try “brixel --help” "
                                  "to see the options."),
            (["--restore", "-x"], "[Brixel] Unknown option -x. Try “brixel --help” to see the options."),
            (["--", "--help"], "[Brixel] Brixel takes no file or other argument: “--help”. Try “brixel --help” "
                               "to see the options."),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                out = self.brixel(*args)
                self.assertEqual((out.returncode, out.stdout, out.stderr), (2, "", line + "\n"))
        out = self.brixel("foo", locale="de_DE.UTF-8")
        self.assertEqual((out.returncode, out.stderr),
                         (2, "[Brixel] Brixel nimmt keine Datei und kein anderes Argument an: „foo“. "
                             "„brixel --help“ zeigt die Optionen.\n"))

    def test_version_still_answers(self):
        out = self.brixel("--version")
        self.assertEqual((out.returncode, out.stdout.split()[0], out.stderr), (0, "Brixel", ""))


if __name__ == "__main__":
    unittest.main()
