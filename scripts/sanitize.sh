#!/usr/bin/env bash
# Builds Brixel twice more, with the sanitizers, and runs the tests there:
#
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer: every unit test and
#                corpus replay (leak checking on), and the end-to-end tests named in
#                ASAN_E2E (leak checking off: the real program's leaks at exit are
#                GTK's, WebKit's and fontconfig's, see docs/reliability.md).
#   build-tsan/  ThreadSanitizer: the unit tests of the threaded code (lock session,
#                grab thread, diagnostics channel and forwarding thread; TSAN_TARGETS)
#                and, on request, end-to-end tests of the whole program (TSAN_E2E).
#
#   scripts/sanitize.sh [asan|tsan]...   (default: both)
#
# Any sanitizer report fails the run, also one written by the program under test
# in an end-to-end test: reports go to log files that are checked afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source scripts/jobs.sh
SUPP="$ROOT/tests/reliability/sanitizers"
JOBS="${SANITIZE_JOBS:-$(test_jobs)}"
# End-to-end tests that make no timing or thread-count assertions a slowed program
# could miss; the soak stays out of ASan (its quarantine grows memory by design).
ASAN_E2E="${ASAN_E2E:-^e2e\.(test_reliability_bad_input|test_faults|test_user_flow)$}"
# The threaded code: the lock session, the grab thread, the diagnostics channel and
# its forwarding thread. TSAN_E2E (a regex, empty by default) adds end-to-end tests
# of a TSan build of the whole program, e.g. TSAN_E2E='^e2e\.test_soak$'.
TSAN_TARGETS="${TSAN_TARGETS:-session_unit_tests session_tests}"
TSAN_E2E="${TSAN_E2E:-}"
modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(asan tsan)

build() {  # dir, flags, targets...
  local dir=$1 flags="-O1 -g1 $2"
  shift 2
  # Build-time tools (icon renderer, asset packer) run instrumented too; their
  # leaks at exit are not ours to judge.
  # -O1 -g1: line numbers in every report, at a fraction of the compile time.
  CC=gcc CXX=g++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_COMPILE_WARNING_AS_ERROR="${BRIXEL_WERROR:-OFF}" >/dev/null
  # Named targets that this tree has (a helper may have moved or gone).
  local known targets=()
  known=$(ninja -C "$dir" -t targets all | sed 's/:.*//')
  for t in "$@"; do
    grep -qx "$t" <<<"$known" && targets+=(--target "$t")
  done
  [ $# -gt 0 ] && [ ${#targets[@]} -eq 0 ] && { echo "none of $* can be built" >&2; return 1; }
  ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=report_bugs=0 cmake --build "$dir" "${targets[@]}"
}

# Fails when any sanitizer wrote a report file under $1.
check_reports() {
  local dir=$1 reports
  reports=$(find "$dir" -type f -size +0 2>/dev/null || true)
  if [ -n "$reports" ]; then
    echo "==== sanitizer reports:" >&2
    for r in $reports; do
      echo "---- $r" >&2
      head -60 "$r" >&2
    done
    return 1
  fi
}

run_ctest() {  # dir, ctest args...
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 600 "$@")
}

# "-I 0,0,0,N,M,..." selecting the tests that run a program built in $1 (the
# instrumented unit tests and corpus replays), not the Python-driven ones.
compiled_tests() {  # dir [program names...]
  (cd "$1" && ctest --show-only=json-v1) | python3 -c '
import json, os, sys
build = os.path.realpath(sys.argv[1])
names = set(sys.argv[2:])
tests = json.load(sys.stdin)["tests"]
def built_here(t):
    program = os.path.realpath((t.get("command") or [""])[0])
    return (program.startswith(build + os.sep) and os.path.exists(program)
            and (not names or os.path.basename(program) in names))
picked = [str(i + 1) for i, t in enumerate(tests) if built_here(t)]
print("0,0,0," + ",".join(picked))' "$@"
}

run_asan() {
  local dir="$ROOT/build-asan" logs="$ROOT/build-asan/sanitizer-reports"
  local flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  # The program and everything under tests/ (test programs, the test host, the
  # probes the end-to-end tests start); not the benchmarks or the packaging.
  build build-asan "$flags" brixel tests/all
  rm -rf "$logs" && mkdir -p "$logs"
  local common="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
  echo "== ASan+UBSan: unit tests and corpus replays (leaks checked)"
  ASAN_OPTIONS="$common:detect_leaks=1:log_path=$logs/unit-asan" \
    UBSAN_OPTIONS="$common:log_path=$logs/unit-ubsan" \
    run_ctest "$dir" -I "$(compiled_tests "$dir")"
  echo "== ASan+UBSan: end-to-end tests $ASAN_E2E (leaks not checked)"
  ASAN_OPTIONS="$common:detect_leaks=0:log_path=$logs/e2e-asan" \
    UBSAN_OPTIONS="$common:log_path=$logs/e2e-ubsan" \
    run_ctest "$dir" -R "$ASAN_E2E"
  check_reports "$logs"
}

run_tsan() {
  local dir="$ROOT/build-tsan" logs="$ROOT/build-tsan/sanitizer-reports"
  local targets=($TSAN_TARGETS)
  [ -n "$TSAN_E2E" ] && targets=()  # the whole program
  build build-tsan "-fsanitize=thread -fno-omit-frame-pointer" "${targets[@]}"
  rm -rf "$logs" && mkdir -p "$logs"
  gcc -shared -fPIC -O2 -o "$dir/tsan_early_thread.so" "$SUPP/tsan_early_thread.c"
  local options="second_deadlock_stack=1:suppressions=$SUPP/tsan.supp"
  echo "== TSan: unit tests"
  LD_PRELOAD="$dir/tsan_early_thread.so" TSAN_OPTIONS="$options:log_path=$logs/unit-tsan" \
    run_ctest "$dir" -I "$(compiled_tests "$dir" $TSAN_TARGETS)"
  if [ -n "$TSAN_E2E" ]; then
    echo "== TSan: end-to-end tests $TSAN_E2E"
    TSAN_OPTIONS="$options:log_path=$logs/e2e-tsan" SOAK_CYCLES="${TSAN_SOAK_CYCLES:-2}" \
      run_ctest "$dir" -R "$TSAN_E2E"
  fi
  check_reports "$logs"
}

for mode in "${modes[@]}"; do
  case "$mode" in
    asan) run_asan ;;
    tsan) run_tsan ;;
    *) echo "unknown mode $mode (asan, tsan)" >&2; exit 2 ;;
  esac
done
echo "sanitizers passed: ${modes[*]}"
