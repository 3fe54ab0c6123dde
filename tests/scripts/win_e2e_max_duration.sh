#!/bin/bash
# A recording that reaches max_record_seconds stops by itself while the hotkey is still held:
# the log names the limit as stored, the words are pasted and the pill says so; the release
# that follows changes nothing. Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup max_duration
e2e_config '{"mode": "nguyen_van", "max_record_seconds": 2, "first_success_done": true}'
e2e_save_key gemini
e2e_script "[$(e2e_gemini_answer "đủ hai giây rồi")]"
e2e_mic_speech
e2e_ready

desktop_hotkey_down
desktop_wait_log 15 "Tu dung sau 2 giay" || e2e_fail "the recording did not stop at the limit"
desktop_wait_log 5 "Dung ghi: " || e2e_fail "no recording was stopped"
# Released as a user does on seeing it stop, while the words are on their way: the release
# then finds the recording already handed over.
sleep 0.3
desktop_hotkey_up
seconds=$(desktop_log | grep -o "Dung ghi: [0-9.]*s" | head -1 | grep -o "[0-9.]*")
python3 -c "import sys; sys.exit(0 if 1.9 <= float(sys.argv[1]) <= 3.5 else 1)" "${seconds:-0}" ||
  e2e_fail "the recording lasted ${seconds:-?} s, not about 2"
e2e_wait_notepad "đủ hai giây rồi" || e2e_fail "Notepad holds '$(e2e_notepad_text)'"
e2e_wait_pill 10 "Đã dán ✓" || e2e_fail "the pill never said Đã dán ✓"
desktop_log | grep -q "Tha phim sau" && e2e_fail "the late release was taken for a stop"
[ "$(desktop_log | grep -c "Dung ghi: ")" = 1 ] || e2e_fail "not one recording"
e2e_outcome
