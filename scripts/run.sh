#!/usr/bin/env bash
# Builds Vozari.exe (and nothing else) and starts it under Wine: on your display when there is
# one, otherwise on a virtual one (stopped again when the program ends). Arguments go to the
# program, for example `scripts/run.sh --exit-after 5`.
#
# It runs in a Wine prefix of its own (VOZARI_RUN_PREFIX, default ~/.cache/vozari/run-prefix),
# prepared like the tests' one but never that one: what you do here (keys, settings, the Run
# value) stays out of every test run. The build's and Wine's output go to files; at the end it
# prints where the program's log is and its last lines.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=$root/build/run
mkdir -p "$out"
say() { printf 'run: %s\n' "$*" >&2; }
failed() {  # what, log file
  say "$1 failed; the last lines of $2:"
  tail -n 20 "$2" >&2
  exit 1
}

scripts/bootstrap.sh >"$out/bootstrap.log" 2>&1 || failed "bootstrap" "$out/bootstrap.log"
{ cmake --preset windows && cmake --build --preset windows --target Vozari; } >"$out/build.log" 2>&1 ||
  failed "building Vozari.exe" "$out/build.log"

. scripts/wine-env.sh
export WINEPREFIX="${VOZARI_RUN_PREFIX:-$DEPS/run-prefix}"
scripts/wineprefix.sh >"$out/prefix.log" 2>&1 || failed "preparing the Wine prefix" "$out/prefix.log"
log="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Vozari/vozari.log"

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
  say "no display found; using the virtual display $DISPLAY"
fi

stamp() { stat -c '%s %Y' "$log" 2>/dev/null; }
before=$(stamp)
say "starting build/windows/Vozari.exe $* (Wine prefix $WINEPREFIX)"
# The program's own words (the usage) on the terminal; Wine's and the sound system's chatter in
# a file. Never a pipe: Wine's helpers would hold it open.
"$VOZARI_WINE64" build/windows/Vozari.exe "$@" </dev/null 2>"$out/wine.log"
status=$?
say "Vozari.exe ended with status $status; Wine's own output: $out/wine.log"
[ "$status" = 2 ] && tail -n 20 "$out/wine.log" >&2  # a command-line error, said on stderr
if [ -f "$log" ] && [ "$(stamp)" != "$before" ]; then
  say "the program's log: $log; its last lines:"
  tail -n 12 "$log" | tr -d '\r' | sed 's/^/  /' >&2
else
  say "the program wrote nothing to its log ($log) this time"
fi
exit "$status"
