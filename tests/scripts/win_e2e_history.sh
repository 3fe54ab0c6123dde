#!/bin/bash
# The history file holds every dictation, oldest first, each with its time, mode and recognizer:
# a held one and a tapped one whose text has a line break; a recording with nothing heard adds
# no line. Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup history
# A minimum of 1.5 s: the quick tap-tap below stays under it even when a loaded machine delivers
# its second tap late (0.15 s apart became a 0.51 s recording once).
e2e_config '{"mode": "nguyen_van", "first_success_done": true, "min_record_seconds": 1.5}'
e2e_save_key gemini
e2e_script "[$(e2e_gemini_answer "Dòng một."), $(e2e_gemini_answer "Dòng hai,
có xuống dòng.")]"
e2e_mic_speech
e2e_ready

e2e_hold 2.0
e2e_wait_notepad "Dòng một." || e2e_fail "the first dictation gave '$(e2e_notepad_text)'"
sleep 1
e2e_tap_tap 2.0
desktop_wait_count 30 "Tha phim -> dan: " 2 || e2e_fail "the tapped dictation was not pasted"
sleep 1
# A tap-tap too quick to hold speech: "Chưa nghe thấy gì", and no line.
: >"$work/pill.txt"
e2e_tap_tap 0.15
e2e_wait_pill 15 "Chưa nghe thấy gì" || e2e_fail "a too-short recording was not told"
want=$(printf '%s\n%s' "Nguyên văn · Gemini | Dòng một." 'Nguyên văn · Gemini | Dòng hai,\ncó xuống dòng.')
[ "$(e2e_history)" = "$want" ] || e2e_fail "history: $(e2e_history)"
[ "$(tr -d '\r' <"$DESKTOP_DATA/history.txt" | grep -cE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \| ')" = 2 ] ||
  e2e_fail "history lines without their time stamp"
[ "$(grep -c $'\r$' "$DESKTOP_DATA/history.txt")" = 2 ] || e2e_fail "history lines do not end in CR LF"
e2e_outcome
