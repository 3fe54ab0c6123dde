#!/bin/bash
# The status pill on screen at 144 pixels per inch (scale 1.5): 66 pixels high, 435 wide while
# listening, 36 above the work area's bottom, bars 4 wide every 8 from x = 288. Wine reads the
# pixels per inch from its prefix's registry whenever a program starts; so that no other test of
# the run sees 144, this runs in a copy of the prepared prefix with a wineserver of its own, on
# the rig's display. Screenshots in build/artifacts/pill-scale-1.5-*.png. Runs inside the test rig.
# Arguments: build folder, source folder.
# rig: own
set -u
build=$1
here=$(cd "$(dirname "$0")" && pwd)
[ -n "${VOZARI_WINE64:-}" ] && [ -n "${WINEPREFIX:-}" ] && [ -n "${VOZARI_WINESERVER:-}" ] ||
  { echo "run inside scripts/with-rig.sh"; exit 1; }

work=$(mktemp -d /tmp/vozari-pill-scale.XXXXXX)
server_pid=""
stop_prefix() {
  if [ -n "$server_pid" ]; then
    # Ends every Wine process of the copy (the pill, its helpers), then its server.
    WINEPREFIX="$work/prefix" timeout 10 "$VOZARI_WINESERVER" -k >/dev/null 2>&1
    kill "$server_pid" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
}
. "$here/lib/desktop.sh"
DESKTOP_DATA="$work/data"  # the program's data is not used here
trap 'desktop_cleanup; stop_prefix; rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# The copy, with 144 pixels per inch where Wine keeps them (the value winecfg sets).
started=$EPOCHREALTIME
# From the prepared template, in which nothing runs (the rig's own prefix is in use meanwhile).
cp -a "${VOZARI_PREFIX_TEMPLATE:-$WINEPREFIX}" "$work/prefix" || { echo "could not copy the prefix"; exit 1; }
python3 - "$work/prefix/system.reg" <<'PY' || { echo "no pixels-per-inch value in the prefix"; exit 1; }
import re, sys
path = sys.argv[1]
text = open(path, encoding="utf-8", errors="surrogateescape").read()
key = r"(\[System\\\\CurrentControlSet\\\\Hardware Profiles\\\\Current\\\\Software\\\\Fonts\][^\[]*?)" \
      r'"LogPixels"=dword:[0-9a-f]{8}'
changed, n = re.subn(key, r'\1"LogPixels"=dword:00000090', text)
if n != 1:
    sys.exit(1)
open(path, "w", encoding="utf-8", errors="surrogateescape").write(changed)
PY
export WINEPREFIX="$work/prefix"
"$VOZARI_WINESERVER" -f -p </dev/null >/dev/null 2>&1 &
server_pid=$!
timeout 60 "$VOZARI_WINE64" wineboot </dev/null >/dev/null 2>&1
echo "a prefix of its own in $(python3 -c 'import sys; print(round(float(sys.argv[2]) - float(sys.argv[1]), 1))' \
  "$started" "$EPOCHREALTIME") s"

desktop_screen_info || { echo "no work area: $(cat "$work/screen-info.err")"; exit 1; }
[ "$DESKTOP_DPI" = 144 ] || { echo "Wine gives $DESKTOP_DPI pixels per inch, not 144"; exit 1; }

# show_at STATE: the pill for 4 s, read off the screen; prints what the window says.
show_at() {
  desktop_start "pill-$1" "$build/winhelper.exe" show-pill "$1" 0.5 4
  desktop_pill_wait "pill-scale-1.5-$1" "$1" 1.5 3.5 ||
    fail "$1 at 1.5: $(cat "$work/pill-scale-1.5-$1.pill")"
  desktop_wait_exit "pill-$1" 20 || fail "the pill of $1 did not end"
  tr -d '\r' <"$work/pill-$1.out" >"$work/pill-$1.said"
  grep -q "^scale 1.50 " "$work/pill-$1.said" || fail "$1: the window says '$(cat "$work/pill-$1.said")'"
  echo "$1: $(cat "$work/pill-$1.said"); on screen: $(head -1 "$work/pill-scale-1.5-$1.pill")"
}
show_at listening
grep -q "^scale 1.50 width 435 height 66$" "$work/pill-listening.said" ||
  fail "listening is not 435x66 at 1.5"
show_at processing
show_at "done"

[ $fails -eq 0 ] && echo "all checks passed"
exit $fails
