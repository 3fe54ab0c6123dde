#!/usr/bin/env bash
# Builds Vozari.exe and starts it under Wine: on your display when there is one, otherwise on a
# virtual one (stopped again when the program ends). Arguments go to the program.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh || exit 1
cmake --preset windows >/dev/null && cmake --build --preset windows --target Vozari || exit 1
. scripts/wine-env.sh
xvfb_pid=""
cleanup() {
  # Wine's helpers of the program hold the virtual display: end them before the display goes.
  if [ -n "$xvfb_pid" ]; then
    timeout 10 "$VOZARI_WINESERVER" -k 2>/dev/null
    kill "$xvfb_pid" 2>/dev/null
  fi
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ] || ! timeout 5 xdpyinfo >/dev/null 2>&1; then
  dfile=$(mktemp)
  exec 3>"$dfile"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 1 150); do [ -s "$dfile" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -1 "$dfile")"
  rm -f "$dfile"
  echo "run: no display found; using the virtual display $DISPLAY" >&2
fi
"$VOZARI_WINE64" build/windows/Vozari.exe "$@"
