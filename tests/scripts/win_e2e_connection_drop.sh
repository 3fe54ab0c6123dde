#!/bin/bash
# The stand-in closes the connection in the middle of each answer: the user reads "Mất kết nối,
# thử lại nhé", nothing is pasted, the clipboard is the user's, and the next dictation goes
# through.
# Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup connection_drop
# A short budget, so that retries (if the cut counts as a network failure) end soon.
e2e_config '{"mode": "nguyen_van", "api_timeout_seconds": 4, "first_success_done": true}'
e2e_save_key gemini
cut=$(e2e_gemini_answer "không bao giờ đến nơi" | python3 -c 'import json, sys; s = json.load(sys.stdin); s["fault"] = "cut"; print(json.dumps(s))')
e2e_script "[$(e2e_repeat 20 "$cut")]"
e2e_mic_speech
e2e_clip_fill
e2e_ready

e2e_hold 2.0
e2e_wait_pill 40 "Mất kết nối, thử lại nhé — thử lại ở menu khay" || e2e_fail "the pill did not tell of the lost connection"
[ -z "$(e2e_notepad_text)" ] || e2e_fail "Notepad got '$(e2e_notepad_text)'"
e2e_clip_unchanged || e2e_fail "the clipboard changed"
[ -e "$DESKTOP_DATA/history.txt" ] && e2e_fail "a history line without a text: $(e2e_history)"

e2e_reset_sim
e2e_script "[$(e2e_gemini_answer "Lần này thì được.")]"
sleep 4.5  # the message's own time
e2e_hold 2.0
e2e_wait_notepad "Lần này thì được." || e2e_fail "the next dictation gave '$(e2e_notepad_text)'"
e2e_outcome
