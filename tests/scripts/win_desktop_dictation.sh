#!/bin/bash
# The product's main path, as a user lives it: Vozari.exe with a Gemini key, Notepad focused,
# the hotkey held while a phrase is spoken into the virtual microphone. Notepad then holds the
# recogniser's words, the clipboard holds what the user had copied before, the history has the
# line and the log the release-to-paste time. On the way the status pill is read off screenshots:
# listening while the hotkey is held, processing while the stand-in holds its answer back, done
# after the paste, then gone (kept as build/artifacts/dictation-pill-*.png). Then the same with a
# tap-tap. Runs inside the test rig. Arguments: build folder, source folder.
# rig: own
set -u
build=$1 src=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/mic.sh"
. "$here/lib/apisim.sh"
[ -n "${VOZARI_WINE64:-}" ] && [ -n "${WINEPREFIX:-}" ] || mic_fail "run inside scripts/with-rig.sh"
. "$here/lib/desktop.sh"

work=$(mktemp -d /tmp/vozari-dictation.XXXXXX)
trap 'desktop_cleanup; mic_stop_all; rm -rf "$work"' EXIT
desktop_unpack  # the downloaded program, unpacked
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
helper() { timeout 60 "$VOZARI_WINE64" "$build/winhelper.exe" "$@" </dev/null 2>>"$work/helper.err"; }

desktop_fresh_data
log=$DESKTOP_DATA/vozari.log
# Verbatim mode: the recogniser's words are pasted as they come.
printf '{"mode": "nguyen_van"}' >"$DESKTOP_DATA/config.json"
desktop_save_key gemini "AIzaSyTest-0123456789abcdefghijklmnopq" || mic_fail "could not write the key file"
start_apisim "$build" "$work" || exit 1
trap 'desktop_cleanup; mic_stop_all; stop_apisim; rm -rf "$work"' EXIT  # start_apisim set its own

first="Xin chào, hôm nay trời đẹp quá 🌤"
second="Cảm ơn bạn rất nhiều — hẹn gặp lại."
python3 - "$apisim_port" "$first" "$second" <<'PY' || mic_fail "could not script the stand-in"
import json, sys, urllib.request
port, texts = sys.argv[1], sys.argv[2:]
steps = [{"endpoint": "generate", "status": 200,
          "json": {"candidates": [{"content": {"role": "model", "parts": [{"text": t}]}}]}} for t in texts]
# The first answer comes late, so that the pill is seen processing.
steps[0]["delay_ms"] = 3000
req = urllib.request.Request(f"http://127.0.0.1:{port}/_sim/script", json.dumps(steps).encode(),
                             {"Content-Type": "application/json"})
urllib.request.urlopen(req, timeout=10).read()
PY

# A phrase spoken over and over, so that any stretch of the recording holds speech.
mic_make_clip "$work" "Xin chào, hôm nay trời đẹp quá."
python3 - "$work/speech.raw" <<'PY'
import sys
clip = open(sys.argv[1], "rb").read()
pause = b"\0" * 6400
open(sys.argv[1], "wb").write((clip + pause) * 12)
PY
mic_start_server "$work"
mic_feed "$work" 0.0 300

# What the user had copied: text with diacritics and a format of another program's own.
printf 'Bản sao của tôi — đừng mất nhé' >"$work/before.txt"
helper clip-put "$(desktop_winpath "$work/before.txt")" || mic_fail "could not fill the clipboard"
helper clip-get >"$work/clip-before.txt" || mic_fail "could not read the clipboard"

PULSE_SERVER="unix:$MIC_SOCKET" VOZARI_GEMINI_BASE_URL="http://127.0.0.1:$apisim_port" \
  desktop_start vozari "$DESKTOP_EXE" --exit-after 200
desktop_wait_log 60 "Vozari da chay" || mic_fail "Vozari.exe did not start"
desktop_start notepad notepad.exe
desktop_focus "Notepad" || mic_fail "Notepad did not take the focus"
touch "$work/go"

notepad_text() { helper window-text Notepad; }
wait_notepad() {  # expected text
  local end=$((SECONDS + 30))
  until [ "$(notepad_text)" = "$1" ]; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}

desktop_screen_info || mic_fail "no work area: $(cat "$work/screen-info.err")"
[ "$DESKTOP_DPI" = 96 ] || mic_fail "the rig's display is $DESKTOP_DPI pixels per inch, not 96"
pill_seen() {  # state seconds
  desktop_pill_wait "dictation-pill-$1" "$1" 1.0 "$2" ||
    fail "the pill did not show $1: $(cat "$work/dictation-pill-$1.pill")"
}

# Hold to talk, for 2.5 s whatever the screenshots take.
held_from=$EPOCHREALTIME
desktop_hotkey_down
pill_seen listening 2
sleep "$(python3 -c 'import sys; print(max(0.0, 2.5 - (float(sys.argv[2]) - float(sys.argv[1]))))' \
  "$held_from" "$EPOCHREALTIME")"
desktop_hotkey_up
pill_seen processing 2.5
pill_seen "done" 10
desktop_wait_log 60 "Tha phim -> dan: [0-9.]+ giay \(gemini, nguyen_van\)" ||
  fail "no release-to-paste line: $(tail -5 "$log")"
wait_notepad "$first" || fail "Notepad holds '$(notepad_text)', not the first dictation"

# The user's clipboard is back once the restore delay has passed.
sleep 1
helper clip-get >"$work/clip-after.txt"
cmp -s "$work/clip-before.txt" "$work/clip-after.txt" ||
  fail "the clipboard was not given back: $(cat "$work/clip-after.txt")"
grep -qF "$first" "$DESKTOP_DATA/history.txt" || fail "the history lacks the first dictation"
# "Đã dán ✓" for 1 s, then the first-success hint for 3 s, then nothing.
pill_seen hidden 8

# Tap, tap.
sleep 1
desktop_hotkey_tap
sleep 2.0
desktop_hotkey_tap
wait_notepad "$first$second" || fail "after the tap-tap Notepad holds '$(notepad_text)'"
grep -qF "$second" "$DESKTOP_DATA/history.txt" || fail "the history lacks the second dictation"
[ "$(tr -d '\r' <"$log" | grep -c "Tha phim -> dan: ")" -eq 2 ] || fail "not two release-to-paste lines"
sleep 1
helper clip-get >"$work/clip-after.txt"
cmp -s "$work/clip-before.txt" "$work/clip-after.txt" || fail "the clipboard was not given back after the tap-tap"

if [ $fails -ne 0 ]; then
  echo "---- log"; cat "$log"; echo "---- helper"; cat "$work/helper.err"
fi
[ $fails -eq 0 ] && echo "all checks passed"
exit $fails
