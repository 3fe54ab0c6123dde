#!/bin/bash
# Vozari.exe's tray icon on the virtual display, used with the mouse as a user uses it: the
# icon appears in the notification area, a click on it starts a recording (the icon turns red)
# and a second click stops it, a double click starts one that only the next click stops, and
# "Thoát", the menu's last row, ends the program with status 0 and takes the icon away. Runs inside the test rig. Arguments: build folder, source folder.
# rig: own
set -u
build=$1 src=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/mic.sh"
[ -n "${VOZARI_WINE64:-}" ] && [ -n "${WINEPREFIX:-}" ] || mic_fail "run inside scripts/with-rig.sh"
. "$here/lib/desktop.sh"

work=$(mktemp -d /tmp/vozari-tray.XXXXXX)
trap 'desktop_cleanup; mic_stop_all; rm -rf "$work"' EXIT
desktop_unpack  # the downloaded program, unpacked
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

helper() { timeout 30 "$VOZARI_WINE64" "$build/winhelper.exe" "$@" </dev/null 2>>"$work/helper.err"; }
# The icons in the notification area, one line each: "X Y teal=N red=M".
icons() { helper tray-icons | tr -d '\r' >"$work/icons"; cat "$work/icons"; }
icon_count() { icons | grep -c .; }
wait_icons() {  # seconds count
  local end=$((SECONDS + $1))
  until [ "$(icon_count)" -eq "$2" ]; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}
# Whether the newest icon shows more than a few pixels of the colour ("teal" or "red").
wait_colour() {  # seconds colour
  local end=$((SECONDS + $1))
  until icons | tail -1 | grep -qE "$2=([1-9][0-9]+)"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}

desktop_fresh_data
log=$DESKTOP_DATA/vozari.log
desktop_save_key gemini "AIzaSyTest-0123456789abcdefghijklmnopq" || mic_fail "could not write the key file"
head -c 3200 /dev/zero >"$work/speech.raw"  # silence is enough: nothing is recognised here
mic_start_server "$work"
mic_feed "$work" 0.2 200

before=$(icon_count)
PULSE_SERVER="unix:$MIC_SOCKET" desktop_start vozari "$DESKTOP_EXE" --exit-after 150
desktop_wait_log 60 "Vozari da chay" || mic_fail "Vozari.exe did not start: $(cat "$work/vozari.err" 2>/dev/null)"
wait_icons 20 $((before + 1)) || mic_fail "no icon in the notification area ($(icon_count) icons, $before before)"
wait_colour 10 teal || fail "the idle icon is not teal: $(tail -1 "$work/icons")"
read -r x y _ < <(tail -1 "$work/icons")

# A click starts a recording, a second one (not a double click) stops it.
helper click "$x" "$y" left || fail "the click did not reach the display"
wait_colour 10 red || fail "a click on the icon did not start a recording: $(tail -1 "$work/icons")"
sleep 1.5
helper click "$x" "$y" left
desktop_wait_log 30 "Dung ghi: " || fail "the second click did not stop the recording: $(tail -5 "$log")"
wait_colour 10 teal || fail "the icon did not turn teal again: $(tail -1 "$work/icons")"

# A double click is one click: it starts a recording, and only the next click, after the system's
# double-click time, stops it.
stops() { grep -c "Dung ghi: " "$log"; }
wait_stops() {  # seconds count
  local end=$((SECONDS + $1))
  until [ "$(stops)" -ge "$2" ]; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}
sleep 2  # the silent recording's outcome is shown and the program idle again
stopped=$(stops)
helper click "$x" "$y" left 2 || fail "the double click did not reach the display"
wait_colour 10 red || fail "a double click on the icon did not start a recording: $(tail -1 "$work/icons")"
sleep 1.5  # well past the double-click time: any late select of the gesture has come
[ "$(stops)" -eq "$stopped" ] || fail "the double click stopped the recording it started"
wait_colour 2 red || fail "the icon is not red after the double click: $(tail -1 "$work/icons")"
helper click "$x" "$y" left
wait_stops 30 $((stopped + 1)) || fail "the click after the double click did not stop the recording"
wait_colour 10 teal || fail "the icon did not turn teal after that click: $(tail -1 "$work/icons")"
sleep 1
[ "$(stops)" -eq $((stopped + 1)) ] || fail "$(($(stops) - stopped)) recordings stopped, not 1"

# "Thoát", the menu's last row: its centre lies half a row above the menu's lower edge.
sleep 0.5
helper click "$x" "$y" right
read -r left top right bottom < <(helper menu-rect 10 | tr -d '\r') || fail "no menu after a right click"
if [ -n "${bottom:-}" ]; then
  helper click $((left + (right - left) / 3)) $((bottom - 12)) left
  desktop_wait_exit vozari 30 || fail "Vozari.exe did not end after Thoát"
  [ "${DESKTOP_STATUS:-}" = 0 ] || fail "Vozari.exe ended with status ${DESKTOP_STATUS:-none}, not 0"
  grep -q "Vozari da thoat" "$log" || fail "no closing line in the log"
  wait_icons 10 "$before" || fail "the icon stayed behind: $(icon_count) icons, $before before"
fi

if [ $fails -ne 0 ]; then
  echo "---- log"; cat "$log"
  echo "---- helper"; cat "$work/helper.err"
fi
[ $fails -eq 0 ] && echo "all checks passed"
exit $fails
