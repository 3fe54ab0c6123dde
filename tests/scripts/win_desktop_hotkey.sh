#!/bin/bash
# Vozari.exe driven by the real hotkey on the virtual display, as a user drives it: a second copy
# is turned away with its message box while the first keeps running; then, with Notepad focused
# and a phrase played into the virtual microphone, a hold, a tap-tap and Esc reach the
# recording state machine. Runs inside the test rig. Arguments: build folder, source folder.
# rig: own
set -u
build=$1 src=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/mic.sh"
. "$here/lib/apisim.sh"
[ -n "${VOZARI_WINE64:-}" ] && [ -n "${WINEPREFIX:-}" ] || mic_fail "run inside scripts/with-rig.sh"
. "$here/lib/desktop.sh"

work=$(mktemp -d /tmp/vozari-hotkey.XXXXXX)
trap 'desktop_cleanup; mic_stop_all; stop_apisim; rm -rf "$work"' EXIT
desktop_unpack  # the downloaded program, unpacked
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

desktop_fresh_data
log=$DESKTOP_DATA/vozari.log
desktop_save_key gemini "AIzaSyTest-0123456789abcdefghijklmnopq" || mic_fail "could not write the key file"
start_apisim "$build" "$work" || exit 1
trap 'desktop_cleanup; mic_stop_all; stop_apisim; rm -rf "$work"' EXIT  # start_apisim set its own
mic_make_clip "$work" "Xin chào, hôm nay trời đẹp quá."
mic_start_server "$work"
mic_feed "$work" 0.2 200
clip_seconds=$(python3 -c "import os,sys; print(os.path.getsize(sys.argv[1]) / 32000)" "$work/speech.raw")

# The first copy.
PULSE_SERVER="unix:$MIC_SOCKET" VOZARI_GEMINI_BASE_URL="http://127.0.0.1:$apisim_port" \
  desktop_start first "$DESKTOP_EXE" --exit-after 150
desktop_wait_log 60 "Vozari da chay" || mic_fail "the first copy did not start: $(cat "$work/first.err" 2>/dev/null)"

# A second copy shows its message box (answered here), logs the line and ends with status 0.
desktop_start second "$DESKTOP_EXE"
timeout 60 "$VOZARI_WINE64" "$build/winhelper.exe" dialog "Vozar" 40 </dev/null >"$work/dialog.out" 2>"$work/dialog.err" ||
  fail "no message box from the second copy: $(cat "$work/dialog.err")"
python3 - "$work/dialog.out" <<'PY' || fail "message box: $(cat "$work/dialog.out")"
import sys
got = open(sys.argv[1], encoding="utf-8").read().replace("\r", "")
want = "Vozarí\nVozarí đang chạy rồi.\nXem biểu tượng micro ở góc phải thanh Taskbar.\n"
sys.exit(0 if got == want else 1)
PY
desktop_wait_exit second 30 || fail "the second copy did not end"
[ "$DESKTOP_STATUS" = 0 ] || fail "the second copy ended with status $DESKTOP_STATUS, not 0"
grep -q "INFO kalvoora: Da co mot ban Vozari dang chay -> thoat" "$log" || fail "no second-copy line in the log"
desktop_alive first || fail "the first copy ended when the second started"
[ "$(grep -c 'Vozari da chay' "$log")" -eq 1 ] || fail "the second copy got past the single-instance check"

# The hotkey is seen only while a Wine window has the X focus: Notepad, as a user would have.
desktop_start notepad notepad.exe
desktop_focus "Notepad" || mic_fail "Notepad did not take the focus"

# A hold while the phrase is spoken: stopped at the release, with speech in the recording.
desktop_hotkey_down
sleep 0.3
touch "$work/go"
sleep "$(python3 -c "print($clip_seconds + 0.8)")"
desktop_hotkey_up
desktop_wait_log 30 "Tha phim sau [0-9.]*s -> dung \(giu de noi\)" || fail "the hold did not stop at the release"
desktop_wait_log 30 "Dung ghi: " || fail "no recording was stopped"
voiced=$(grep -o "co tieng [0-9.]*s" "$log" | head -1 | grep -o "[0-9.]*")
python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) > 0.5 else 1)" "${voiced:-0}" ||
  fail "the hold recorded no speech (co tieng ${voiced:-none})"
desktop_wait_log 60 "Chep xong \(gemini" || fail "the recording was not recognised: $(tail -5 "$log")"
desktop_wait_log 30 "Tha phim -> dan|Dan that bai" || fail "the pipeline did not reach the paste"

# Tap, tap: starts, then stops, without a hold.
sleep 0.5
desktop_hotkey_tap
sleep 1.5
desktop_hotkey_tap
desktop_wait_count 30 "Dung ghi: " 2 || fail "tap-tap did not record and stop"
[ "$(grep -c "Tha phim sau" "$log")" -eq 1 ] || fail "a tap was taken for a hold"

# Esc throws a running recording away.
sleep 3  # the tapped recording's processing ends (no speech in it)
desktop_hotkey_tap
sleep 1.0
xdotool key Escape
desktop_wait_log 30 "Huy ghi am \(Esc\)" || fail "Esc did not discard the recording: $(tail -5 "$log")"
[ "$(grep -c "Dung ghi: " "$log")" -eq 2 ] || fail "Esc stopped the recording instead of discarding it"

grep -q "AIzaSyTest" "$log" && fail "the key reached the log"
if [ $fails -ne 0 ]; then
  echo "---- log"; cat "$log"
fi
[ $fails -eq 0 ] && echo "all checks passed"
exit $fails
