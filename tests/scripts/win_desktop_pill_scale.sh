#!/bin/bash
# The status pill on screen at 144 pixels per inch (scale 1.5): 66 pixels high, 435 wide while
# listening, 36 above the work area's bottom, bars 4 wide every 8 from x = 288; in a prefix of
# its own at 144 pixels per inch (desktop_own_prefix). Screenshots in
# build/artifacts/pill-scale-1.5-*.png. Runs inside the test rig.
# Arguments: build folder, source folder.
# resource-lock: desktop
set -u
build=$1
here=$(cd "$(dirname "$0")" && pwd)
[ -n "${VOZARI_WINE64:-}" ] && [ -n "${WINEPREFIX:-}" ] && [ -n "${VOZARI_WINESERVER:-}" ] ||
  { echo "run inside scripts/with-rig.sh"; exit 1; }

work=$(mktemp -d /tmp/vozari-pill-scale.XXXXXX)
. "$here/lib/desktop.sh"
DESKTOP_DATA="$work/data"  # the program's data is not used here
trap 'desktop_cleanup; desktop_own_prefix_stop; rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# The copy, with 144 pixels per inch where Wine keeps them (the value winecfg sets).
desktop_own_prefix "$work/prefix" 144 || exit 1
DESKTOP_DATA="$work/data"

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
