#!/bin/bash
# A hold whose modifiers are let go well before the key, as people now and then do (and as
# xdotool's keyup of a whole chord does, for a moment): while Space alone is still held, the
# keyboard repeats it. Those repeats must not reach Notepad as typed spaces: Notepad then holds
# exactly the dictated text. Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup hold_release_order
e2e_config '{"mode": "nguyen_van", "first_success_done": true}'
e2e_save_key gemini
text="Chữ không có dấu cách thừa."
e2e_script "[$(e2e_gemini_answer "$text")]"
e2e_mic_speech
e2e_ready

timeout 10 xset r on 2>/dev/null  # the display's autorepeat, as a keyboard has it
desktop_hotkey_down
sleep 1.5
xdotool keyup shift ctrl
sleep 1.2  # Space alone, held past the keyboard's repeat delay
xdotool keyup space
e2e_wait_notepad "$text" ||
  e2e_fail "Notepad holds '$(e2e_notepad_text)', not the dictated text alone"
desktop_wait_log 30 "Tha phim -> dan: " || e2e_fail "no release-to-paste line"
held=$(desktop_log | grep -o "Tha phim sau [0-9.]*" | head -1 | grep -o "[0-9.]*$")
python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) >= 2.5 else 1)' "${held:-0}" ||
  e2e_fail "the hold was measured as ${held:-nothing}, not to Space's release"
sleep 1
[ "$(e2e_notepad_text)" = "$text" ] || e2e_fail "after the paste Notepad holds '$(e2e_notepad_text)'"
e2e_outcome
