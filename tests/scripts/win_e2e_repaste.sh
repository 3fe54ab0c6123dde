#!/bin/bash
# "Dán lại lần trước" in the tray menu pastes the newest history text into the window the user
# was in; with an empty history it says "Chưa có gì để dán lại". The history keeps one line.
# Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup repaste
e2e_config '{"mode": "nguyen_van", "first_success_done": true}'
e2e_save_key gemini
e2e_script "[$(e2e_gemini_answer "Dán lại được.")]"
e2e_mic_speech
e2e_clip_fill
e2e_ready

e2e_tray_pick "Dán lại lần trước"
e2e_wait_pill 10 "Chưa có gì để dán lại" || e2e_fail "an empty history was not told"

desktop_focus "Notepad"
e2e_hold 2.0
e2e_wait_notepad "Dán lại được." || e2e_fail "Notepad holds '$(e2e_notepad_text)'"
sleep 1
desktop_focus "Notepad"
e2e_tray_pick "Dán lại lần trước"
e2e_wait_notepad "Dán lại được.Dán lại được." || e2e_fail "after the repaste Notepad holds '$(e2e_notepad_text)'"
sleep 1
e2e_clip_unchanged || e2e_fail "the clipboard was not given back after the repaste"
[ "$(e2e_history | wc -l)" = 1 ] || e2e_fail "the repaste wrote history: $(e2e_history)"
e2e_outcome
