#!/usr/bin/env bash
# Installs what Brixel needs (scripts/deps.sh, nothing more), builds it and runs the
# benchmarks: prints the table and writes docs/benchmarks.md.
#   scripts/bench.sh           the full form
#   scripts/bench.sh --short   fewer runs and a short idle window (what CTest runs)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
BUILD_DIR="${BRIXEL_BUILD_DIR:-build}"
out=docs/benchmarks.md
# The short form is a smoke run; it leaves the recorded figures alone.
for arg in "$@"; do [ "$arg" = "--short" ] && out="$BUILD_DIR/bench/benchmarks-short.md"; done
python3 bench/run_bench.py --build-dir "$BUILD_DIR" --out "$out" "$@"
