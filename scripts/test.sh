#!/usr/bin/env bash
# Installs what the tests need, builds Brixel and runs every test; at the end it
# prints how long each step took.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
source scripts/steps.sh
print_steps_at_exit
step deps scripts/deps.sh
step build scripts/build.sh
# Fuzzing (clang, libFuzzer) and the sanitizer builds, each bounded in time.
step fuzzing scripts/fuzz.sh
step sanitizers scripts/sanitize.sh
cd "${BRIXEL_BUILD_DIR:-build}"
step ctest ctest --output-on-failure -j "$(test_jobs)" --timeout 900
