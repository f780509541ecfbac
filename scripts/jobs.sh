# Sourced by the scripts: how much of the machine a run may take. BRIXEL_JOBS=N caps
# every build, test run and fuzzing run at N jobs at once; unset, each keeps its own
# default (ninja's own, one test per core, every fuzz target at once).
if [ -n "${BRIXEL_JOBS:-}" ]; then
  if ! [[ "$BRIXEL_JOBS" =~ ^[1-9][0-9]*$ ]]; then
    echo "BRIXEL_JOBS must be a whole number above 0, not '$BRIXEL_JOBS'" >&2
    exit 2
  fi
  export CMAKE_BUILD_PARALLEL_LEVEL="$BRIXEL_JOBS"  # read by every `cmake --build`
fi
# Tests run at once: one more than the cores, as every test spends part of its time
# waiting on X, WebKit or the settings store.
test_jobs() { echo "${BRIXEL_JOBS:-$(($(nproc) + 1))}"; }
