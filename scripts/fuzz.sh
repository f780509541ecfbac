#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ and runs
# each for a bounded time, all in parallel, starting from the seed corpus kept in
# fuzz/corpus/<target>/. Fails on any crash, sanitizer report, leak, timeout or
# out-of-memory. New inputs go to a scratch corpus, not into the repository.
#
#   scripts/fuzz.sh                 every target, FUZZ_SECONDS (default 60) each
#   FUZZ_SECONDS=600 scripts/fuzz.sh fuzz_bridge_message
#
# Figures (executions, coverage, corpus size) land in build-fuzz/fuzz-summary.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source scripts/jobs.sh
BUILD_DIR="${BRIXEL_FUZZ_BUILD_DIR:-build-fuzz}"
SECONDS_EACH="${FUZZ_SECONDS:-60}"
JOBS_EACH="${FUZZ_JOBS:-1}"
# Targets fuzzed at once: all of them, unless BRIXEL_JOBS caps it.
AT_ONCE="${BRIXEL_JOBS:-0}"

CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRIXEL_FUZZ=ON -DBUILD_TESTING=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR="${BRIXEL_WERROR:-OFF}" >/dev/null
cmake --build "$BUILD_DIR" --target fuzz_all

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
fi

out="$ROOT/$BUILD_DIR/fuzz-runs"
rm -rf "$out"
mkdir -p "$out"
# -jobs, even 1, forks the runs off with logs of their own: only for more than one.
parallel=()
[ "$JOBS_EACH" -gt 1 ] && parallel=(-jobs="$JOBS_EACH" -workers="$JOBS_EACH")
pids=()
for t in "${targets[@]}"; do
  # At the cap, the oldest run still going ends before the next starts.
  if [ "$AT_ONCE" -gt 0 ] && [ ${#pids[@]} -ge "$AT_ONCE" ]; then
    wait "${pids[$((${#pids[@]} - AT_ONCE))]}" || true
  fi
  seeds="$ROOT/fuzz/corpus/$t"
  [ -d "$seeds" ] || { echo "no seed corpus for $t" >&2; exit 1; }
  mkdir -p "$out/$t/corpus" "$out/$t/artifacts"
  (
    cd "$out/$t"
    # A 1 MiB stack instead of 8: what would overflow the program's main thread
    # only at eight times the depth shows here with inputs of a few KiB.
    ulimit -s 1024
    # halt_on_error: the first sanitizer report ends the run as a failure.
    status=0
    ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
      "$ROOT/$BUILD_DIR/fuzz/$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -max_len=16384 -print_final_stats=1 "${parallel[@]}" \
      -artifact_prefix="$out/$t/artifacts/" corpus "$seeds" >"$out/$t/log" 2>&1 || status=$?
    echo "$status" >"$out/$t/status"
  ) &
  pids+=($!)
done

failed=()
wait "${pids[@]}" || true
for t in "${targets[@]}"; do
  [ "$(cat "$out/$t/status" 2>/dev/null)" = 0 ] || failed+=("$t")
done

summary="$ROOT/$BUILD_DIR/fuzz-summary.txt"
: >"$summary"
for t in "${targets[@]}"; do
  log="$out/$t/log"
  [ "$JOBS_EACH" -gt 1 ] && log="$out/$t/fuzz-0.log"
  execs=$(grep -ho 'stat::number_of_executed_units: [0-9]*' "$out/$t"/*log* 2>/dev/null |
    awk '{s+=$2} END {print s+0}')
  cov=$(grep -ho 'cov: [0-9]*' "$log" | tail -n1 | awk '{print $2}')
  corpus=$(ls "$out/$t/corpus" | wc -l)
  printf '%-24s %6ss  execs=%-10s cov=%-6s new-inputs=%s\n' "$t" "$SECONDS_EACH" "$execs" "${cov:-?}" \
    "$corpus" | tee -a "$summary"
done

if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "==== $t failed; its inputs are in $out/$t/artifacts" >&2
    grep -E 'ERROR|SUMMARY|invariant broken|runtime error|deadly signal' "$out/$t"/*log* | head -20 >&2 || true
  done
  exit 1
fi
echo "fuzzing passed: ${targets[*]}"
