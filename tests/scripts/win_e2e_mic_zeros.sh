#!/bin/bash
# A microphone that delivers nothing but zeros (blocked by the system's privacy switch): the
# recording is not sent, the pill says "Không tìm thấy micro", nothing is pasted; the program
# keeps running and a later recording is handled again. Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup mic_zeros
e2e_config '{"mode": "nguyen_van", "first_success_done": true}'
e2e_save_key gemini
e2e_mic_zeros
e2e_clip_fill
e2e_ready

for attempt in 1 2; do
  : >"$work/pill.txt"
  e2e_hold 1.5
  e2e_wait_pill 15 "Không tìm thấy micro" || e2e_fail "attempt $attempt: the pill did not tell of the microphone"
  sleep 0.5
done
[ "$(desktop_log | grep -c "E2: micro tra ve toan im lang tuyet doi")" = 2 ] || e2e_fail "not two blocked-microphone lines"
[ "$(e2e_requests generate)" = 0 ] || e2e_fail "silence was sent to the recognizer"
[ -z "$(e2e_notepad_text)" ] || e2e_fail "Notepad got '$(e2e_notepad_text)'"
e2e_clip_unchanged || e2e_fail "the clipboard changed"
desktop_alive vozari || e2e_fail "Vozari.exe ended"
e2e_outcome
