# Sourced by the scripts that run several steps: `step NAME COMMAND...` runs one and
# notes when it began, how long it took and how it ended in $BRIXEL_STEP_LOG, so the
# end of a run can say where its time went. The outermost script makes the log and
# prints it at its exit (`print_steps_at_exit`); the ones it calls add to the same log.
step() {
  local name=$1 began status=0
  shift
  began=$(date +%s)
  "$@" || status=$?
  if [ -n "${BRIXEL_STEP_LOG:-}" ]; then
    local ended outcome=ok
    ended=$(date +%s)
    [ "$status" -eq 0 ] || outcome="FAILED (status $status)"
    printf '%-24s %6s s  from %5s s  %s\n' "$name" $((ended - began)) \
      $((began - ${BRIXEL_RUN_BEGAN:-$began})) "$outcome" >>"$BRIXEL_STEP_LOG"
  fi
  return "$status"
}

print_steps() {
  [ -s "${BRIXEL_STEP_LOG:-}" ] || return 0
  echo "== steps (duration, start within the run, outcome)" >&2
  cat "$BRIXEL_STEP_LOG" >&2
  echo "== whole run: $(($(date +%s) - BRIXEL_RUN_BEGAN)) s" >&2
}

# Only the outermost script owns the log; a nested one leaves it alone.
print_steps_at_exit() {
  [ -z "${BRIXEL_STEP_LOG:-}" ] || return 0
  BRIXEL_STEP_LOG=$(mktemp)
  BRIXEL_RUN_BEGAN=$(date +%s)
  export BRIXEL_STEP_LOG BRIXEL_RUN_BEGAN
  trap 'print_steps; rm -f "$BRIXEL_STEP_LOG"' EXIT
}
