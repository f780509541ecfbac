#!/usr/bin/env bash
# Installs what Brixel needs, builds it and starts it.
# Without a reachable X display it starts Brixel on a virtual X server with a window
# manager, saves a screenshot of its window and says where it is.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
BUILD_DIR="${BRIXEL_BUILD_DIR:-build}"

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  exec "$BUILD_DIR/brixel"
fi

echo "No X display is reachable: starting Brixel on a virtual X server (Xvfb + openbox)." >&2
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb=$!
read -r number <"$fifo"
rm -f "$fifo"
export DISPLAY=":$number"
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trap 'kill $app $wm $xvfb 2>/dev/null || true' EXIT

"$BUILD_DIR/brixel" &
app=$!
for _ in $(seq 100); do
  win=$(xdotool search --onlyvisible --name '^Brixel$' 2>/dev/null | head -n1 || true)
  [ -n "$win" ] && break
  sleep 0.2
done
if [ -z "${win:-}" ]; then
  echo "Brixel did not show its window." >&2
  exit 1
fi
sleep 3  # let the page paint
shot="$PWD/$BUILD_DIR/brixel-window.png"
import -window "$win" "$shot"
echo "Brixel ran on virtual display $DISPLAY; a screenshot of its window is at $shot"
