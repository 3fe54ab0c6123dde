#!/bin/bash
# The recognizer's service fails (503): the pill says so and points to the tray, and the tray's
# "Thử lại bản ghi vừa rồi" sends the same recording again once the service answers, pasting
# its text into the window the user was in. No recording is written to disk.
# Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup retry
e2e_config '{"mode": "nguyen_van", "provider": "openai", "provider_explicit": true,
  "stream_enabled": false, "first_success_done": true}'
e2e_save_key openai
unavailable='{"endpoint": "transcriptions", "status": 503, "json": {"error": {"message": "Service Unavailable", "type": "server_error"}}}'
e2e_script "[$(e2e_repeat 3 "$unavailable")]"
e2e_mic_speech
e2e_clip_fill
e2e_ready

e2e_hold 2.0
e2e_wait_pill 30 "Mất kết nối, thử lại nhé — thử lại ở menu khay" ||
  e2e_fail "the pill did not point to the retry"
[ -z "$(e2e_notepad_text)" ] || e2e_fail "Notepad got '$(e2e_notepad_text)' from a failure"

e2e_reset_sim
e2e_script '[{"endpoint": "transcriptions", "json": {"text": "Gửi lại được rồi."}}]'
desktop_focus "Notepad"
e2e_tray_pick "Thử lại bản ghi vừa rồi"
e2e_wait_notepad "Gửi lại được rồi." || e2e_fail "after the retry Notepad holds '$(e2e_notepad_text)'"
e2e_wait_pill 10 "Đã dán ✓" || e2e_fail "the retry's success was not shown"
[ "$(e2e_requests transcriptions)" = 1 ] || e2e_fail "the retry sent $(e2e_requests transcriptions) requests"
[ "$(e2e_history | wc -l)" = 1 ] || e2e_fail "history: $(e2e_history)"
e2e_history | grep -q "Gửi lại được rồi." || e2e_fail "the history lacks the text: $(e2e_history)"
found=$(find "$DESKTOP_DATA" "$(dirname "$E2E_EXE")" -iname '*.wav' 2>/dev/null | head -3)
[ -z "$found" ] || e2e_fail "a recording was written: $found"

# Nothing kept any more: the row does nothing.
sleep 1
e2e_tray_pick "Thử lại bản ghi vừa rồi"
sleep 2
[ "$(e2e_notepad_text)" = "Gửi lại được rồi." ] || e2e_fail "a second retry pasted: '$(e2e_notepad_text)'"
desktop_alive vozari || e2e_fail "Vozari.exe ended"
e2e_outcome
