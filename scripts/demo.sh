#!/usr/bin/env bash
# Shows Vozarí working on a machine without API keys or internet: a virtual display and
# microphone, Notepad in front, the hotkey held while espeak-ng speaks a Vietnamese sentence into
# the microphone, and the local service stand-in (apisim) answering in place of the recognizer.
# Prints what was pasted, the log lines of that dictation and two screenshots (while listening,
# after the paste). Everything it starts is stopped by its process id when it ends.
#
#   scripts/demo.sh [--build DIR] [--out DIR]
#     --build DIR  a Windows build folder (default: build/windows, built when missing)
#     --out DIR    where the screenshots go (default: build/demo)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/windows
out=$root/build/demo
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(cd "$2" && pwd) || exit 2; shift 2 ;;
    --out) mkdir -p "$2" && out=$(cd "$2" && pwd) || exit 2; shift 2 ;;
    *) echo "demo: unknown argument $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done

# Outside the rig: build what is missing, then run this script again inside a rig of its own.
if [ -z "${VOZARI_RIG_DIR:-}" ]; then
  if [ "$build" = "$root/build/windows" ]; then
    "$root/scripts/bootstrap.sh" || exit 1
    (cd "$root" && cmake --preset windows >/dev/null &&
      cmake --build --preset windows --target Vozari winhelper apisim_native >/dev/null) || exit 1
  fi
  exec "$root/scripts/with-rig.sh" bash "$0" --build "$build" --out "$out"
fi

lib=$root/tests/scripts/lib
. "$lib/mic.sh"
. "$lib/apisim.sh"
. "$lib/desktop.sh"
for f in Vozari.exe winhelper.exe apisim; do
  [ -e "$build/$f" ] || mic_fail "$build/$f is missing: build the windows preset first"
done
work=$(mktemp -d /tmp/vozari-demo.XXXXXX)
finish() { desktop_cleanup; mic_stop_all; stop_apisim; rm -rf "$work"; }
trap finish EXIT
helper() { timeout 60 "$VOZARI_WINE64" "$build/winhelper.exe" "$@" </dev/null 2>>"$work/helper.err"; }
say() { printf '%s\n' "$*"; }

sentence="Xin chào, tôi đang thử đọc chính tả bằng tiếng Việt."
say "Vozarí demo — the recognizer here is apisim, a local stand-in of the cloud services:"
say "  it answers with the sentence the demo speaks. No key, no internet, nothing leaves the machine."
say ""

desktop_fresh_data
# A made-up key in the key store: the stand-in accepts any key.
desktop_save_key gemini "AIzaSyDemo-not-a-real-key-000000000000" || mic_fail "could not write the key file"
printf '{"mode": "nguyen_van", "first_success_done": true}' >"$DESKTOP_DATA/config.json"
start_apisim "$build" "$work" || exit 1
trap finish EXIT  # start_apisim set its own
step=$(python3 -c 'import json, sys; print(json.dumps([{"endpoint": "generate", "status": 200,
  "json": {"candidates": [{"content": {"role": "model", "parts": [{"text": sys.argv[1]}]}}]}}]))' "$sentence")
apisim_script "$step" || mic_fail "could not script the stand-in"

mic_make_clip "$work" "$sentence"
mic_start_server "$work"
mic_feed "$work" 0.3 120

PULSE_SERVER="unix:$MIC_SOCKET" VOZARI_GEMINI_BASE_URL="$apisim_url" \
  desktop_start vozari "$build/Vozari.exe" --exit-after 110
desktop_wait_log 60 "Vozari da chay" || mic_fail "Vozari.exe did not start: $(cat "$work/vozari.err")"
desktop_start notepad notepad.exe
desktop_focus "Notepad" || mic_fail "Notepad did not take the focus"
say "Vozari.exe runs in the tray; Notepad has the focus. Holding Ctrl+Shift+Space and speaking:"
say "  \"$sentence\""

# Hold the hotkey while the sentence plays (espeak's clip length plus a little).
clip_seconds=$(python3 -c 'import os,sys; print(os.path.getsize(sys.argv[1]) / 32000)' "$work/speech.raw")
# The microphone opens at the press; the sentence starts half a second later (plus the feed's lead).
desktop_hotkey_down
sleep 0.5
touch "$work/go"
sleep 1.5
mkdir -p "$out"
import -window root "$out/listening.png" 2>/dev/null || say "(no screenshot while listening)"
sleep "$(python3 -c "print(max(0.5, $clip_seconds - 0.9))")"
desktop_hotkey_up

end=$((SECONDS + 60))
pasted=""
until [ -n "$pasted" ] || [ $SECONDS -ge $end ]; do
  sleep 0.3
  pasted=$(helper window-text Notepad)
done
sleep 0.5
import -window root "$out/pasted.png" 2>/dev/null || say "(no screenshot after the paste)"

say ""
say "Pasted into Notepad:"
say "  $pasted"
say ""
say "The program's log lines of that dictation (the whole log: $out/vozari.log):"
desktop_log >"$out/vozari.log"
sed -n '/Dung ghi/,$p' "$out/vozari.log" | sed 's/^/  /'
say ""
say "Screenshots:"
say "  while listening: $out/listening.png"
say "  after the paste: $out/pasted.png"
[ "$pasted" = "$sentence" ] || { say "demo: Notepad does not hold the spoken sentence"; exit 1; }
