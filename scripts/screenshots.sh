#!/usr/bin/env bash
# Takes every picture in docs/screenshots/ afresh from the real program: builds it,
# then runs the screenshot tests on a virtual X server with a window manager
# (Xvfb + openbox), writing their pictures into docs/screenshots/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
BUILD_DIR="$(cd "${BRIXEL_BUILD_DIR:-build}" && pwd)"
OUT="$(pwd)/docs/screenshots"
mkdir -p "$OUT"
cd tests/e2e
BRIXEL_BUILD_DIR="$BUILD_DIR" BRIXEL_SCREENSHOT_DIR="$OUT" PYTHONDONTWRITEBYTECODE=1 \
  python3 -m unittest -q test_page_screenshots test_menu.ScreenshotTest
echo "Screenshots written to docs/screenshots/:" >&2
ls "$OUT" >&2
