#!/bin/bash
# Hold to talk, as a user first meets it: the unpacked download with a Gemini key, Notepad
# focused, the hotkey held while a phrase is spoken. Gemini answers in clean-up mode (the
# verbatim and the tidied text); Notepad then holds the tidied text, the clipboard what the user
# had copied, the history the line "Viết gọn · Gemini", and the pill said "Đã dán ✓".
# Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup hold
e2e_config '{"first_success_done": true}'
e2e_save_key gemini
tidy="Xin chào, hôm nay trời đẹp quá."
e2e_script "[$(e2e_gemini_answer "{\"nguyen_van\": \"xin chào hôm nay trời đẹp quá\", \"viet_gon\": \"$tidy\"}")]"
e2e_mic_speech
e2e_clip_fill
e2e_ready

e2e_hold 2.5
e2e_wait_notepad "$tidy" || e2e_fail "Notepad holds '$(e2e_notepad_text)', not the tidied text"
desktop_wait_log 30 "Tha phim -> dan: [0-9.]+ giay \(gemini, viet_gon\)" || e2e_fail "no release-to-paste line"
e2e_wait_pill 10 "Đã dán ✓" || e2e_fail "the pill never said Đã dán ✓"
e2e_pill_lines | grep -qxF "Đang nghe…" || e2e_fail "the pill never showed the recording"
sleep 1  # the restore delay
e2e_clip_unchanged || e2e_fail "the clipboard was not given back: $(cat "$work/clip-after.txt")"
[ "$(e2e_history)" = "Viết gọn · Gemini | $tidy" ] || e2e_fail "history: $(e2e_history)"
[ "$(e2e_requests generate)" = 1 ] || e2e_fail "not one Gemini request: $(e2e_requests generate)"
[ -z "$(e2e_request_problems)" ] || e2e_fail "the stand-in found problems: $(e2e_request_problems)"
e2e_outcome
