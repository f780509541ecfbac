"""The screenshots the AppStream metadata shows are the ones kept in docs/screenshots/,
published under the same file names."""

import os
import unittest
import xml.etree.ElementTree as ET

from packaging_checks import METAINFO_FILE, SOURCE_DIR, main, png_header

SCREENSHOT_DIR = os.path.join(SOURCE_DIR, "docs", "screenshots")


class ScreenshotsTest(unittest.TestCase):
    def test_every_listed_image_is_in_the_repository(self):
        if not os.path.isdir(SCREENSHOT_DIR):
            self.skipTest(f"{SCREENSHOT_DIR} does not exist yet")
        urls = [i.text.strip() for i in ET.parse(METAINFO_FILE).getroot().iter("image")]
        self.assertTrue(urls)
        for url in urls:
            with self.subTest(url=url):
                self.assertTrue(url.startswith("https://"), url)
                local = os.path.join(SCREENSHOT_DIR, os.path.basename(url))
                self.assertTrue(os.path.isfile(local), f"{url} has no file {local}")
                width, height, _, _ = png_header(local)
                self.assertGreater(min(width, height), 0, local)


if __name__ == "__main__":
    main()
