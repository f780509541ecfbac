#!/usr/bin/env bash
# Configures and builds Brixel into build/ (or $BRIXEL_BUILD_DIR).
# BRIXEL_WERROR=ON makes every compiler warning an error (CI sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
BUILD_DIR="${BRIXEL_BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BRIXEL_BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR="${BRIXEL_WERROR:-OFF}" "$@" >/dev/null
cmake --build "$BUILD_DIR"
