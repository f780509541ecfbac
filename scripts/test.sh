#!/usr/bin/env bash
# Installs what the tests need, builds Brixel and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
scripts/deps.sh
scripts/build.sh
# Fuzzing (clang, libFuzzer) and the sanitizer builds, each bounded in time.
scripts/fuzz.sh
scripts/sanitize.sh
cd "${BRIXEL_BUILD_DIR:-build}"
ctest --output-on-failure -j "$(test_jobs)" --timeout 900
