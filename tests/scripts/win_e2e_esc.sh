#!/bin/bash
# Esc while recording throws the recording away: nothing reaches the recognizer, nothing is
# pasted, the clipboard and the history are untouched, and the pill goes away. The program
# goes on: the next dictation is pasted. Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup esc
e2e_config '{"mode": "nguyen_van", "first_success_done": true}'
e2e_save_key gemini
e2e_script "[$(e2e_gemini_answer "lần sau mới dán")]"
e2e_mic_speech
e2e_clip_fill
e2e_ready

desktop_hotkey_tap
e2e_wait_pill 10 "Đang nghe…" || e2e_fail "the tap did not start a recording"
sleep 1.5
xdotool key Escape
desktop_wait_log 20 "Huy ghi am \(Esc\)" || e2e_fail "Esc did not discard the recording"
e2e_wait_pill 5 "(hidden)" || e2e_fail "the pill stayed after Esc"
sleep 2  # what would have been sent and pasted by now
[ "$(e2e_requests generate)" = 0 ] || e2e_fail "audio was sent after Esc"
[ -z "$(e2e_notepad_text)" ] || e2e_fail "Notepad got '$(e2e_notepad_text)' after Esc"
e2e_clip_unchanged || e2e_fail "the clipboard changed after Esc"
[ -e "$DESKTOP_DATA/history.txt" ] && e2e_fail "a history line after Esc: $(e2e_history)"
desktop_log | grep -q "Dung ghi: " && e2e_fail "Esc stopped the recording instead of discarding it"

sleep 0.5
e2e_hold 2.0
e2e_wait_notepad "lần sau mới dán" || e2e_fail "the dictation after Esc gave '$(e2e_notepad_text)'"
e2e_outcome
