#!/bin/bash
# What the recognizer answers is checked before it is pasted: stock sentences that speech models
# invent on silence ("Cảm ơn các bạn đã theo dõi…") are not pasted ("Chưa nghe thấy gì"), alone
# or beside a word in a short recording; a decomposed (NFD) answer is pasted and stored composed.
# Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup result_checks
e2e_config '{"mode": "nguyen_van", "first_success_done": true}'
e2e_save_key gemini
composed="Hôm nay trời đẹp, cả nhà đi chơi nhé."
decomposed=$(python3 -c 'import sys, unicodedata; print(unicodedata.normalize("NFD", sys.argv[1]))' "$composed")
[ "$decomposed" != "$composed" ] || mic_fail "the decomposed form is the same text"
e2e_script "[$(e2e_gemini_answer "Cảm ơn các bạn đã theo dõi. Hẹn gặp lại các bạn trong những video tiếp theo."),
  $(e2e_gemini_answer "Dạ. Thank you for watching."), $(e2e_gemini_answer "$decomposed")]"
e2e_mic_speech
e2e_ready

stock="WARNING kalvoora: E4: cau bia quen thuoc cua mo hinh \(khong dan\)"
e2e_hold 2.0
e2e_wait_pill 30 "Chưa nghe thấy gì" || e2e_fail "stock sentences alone: no 'Chưa nghe thấy gì'"
desktop_wait_count 10 "$stock" 1 || e2e_fail "stock sentences alone: no warning in the log"
sleep 4.5  # the message's own time
: >"$work/pill.txt"
# About a second of speech: one stock sentence beside a word is enough.
e2e_hold 1.0
e2e_wait_pill 30 "Chưa nghe thấy gì" || e2e_fail "a stock sentence in a short recording: no 'Chưa nghe thấy gì'"
desktop_wait_count 10 "$stock" 2 || e2e_fail "a stock sentence in a short recording was not told as one"
[ -z "$(e2e_notepad_text)" ] || e2e_fail "a stock sentence reached Notepad: '$(e2e_notepad_text)'"
[ -e "$DESKTOP_DATA/history.txt" ] && e2e_fail "a stock sentence reached the history: $(e2e_history)"
sleep 4.5

e2e_hold 2.0
e2e_wait_notepad "$composed" || e2e_fail "Notepad holds '$(e2e_notepad_text)', not the composed text"
[ "$(e2e_history)" = "Nguyên văn · Gemini | $composed" ] || e2e_fail "history: $(e2e_history)"
[ "$(e2e_requests generate)" = 3 ] || e2e_fail "not three requests: $(e2e_requests generate)"
[ -z "$(e2e_request_problems)" ] || e2e_fail "the stand-in found problems: $(e2e_request_problems)"
e2e_outcome
