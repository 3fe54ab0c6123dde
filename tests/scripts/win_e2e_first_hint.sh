#!/bin/bash
# The first successful paste ever is followed by the hint "Tuyệt! Lần sau cứ Ctrl+Shift+Space",
# remembered in config.json: the second paste shows only its result.
# Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup first_hint
e2e_config '{"mode": "nguyen_van"}'
e2e_save_key gemini
e2e_script "[$(e2e_gemini_answer "lần đầu"), $(e2e_gemini_answer "lần hai")]"
e2e_mic_speech
e2e_ready

e2e_hold 2.0
e2e_wait_notepad "lần đầu" || e2e_fail "Notepad holds '$(e2e_notepad_text)'"
e2e_wait_pill 10 "Tuyệt! Lần sau cứ Ctrl+Shift+Space" || e2e_fail "no first-success hint"
e2e_pill_lines | grep -n . | grep -qE "Đã dán ✓$" || e2e_fail "the result was not shown before the hint"
python3 - "$DESKTOP_DATA/config.json" <<'PY' || e2e_fail "first_success_done is not true in config.json"
import json, sys
sys.exit(0 if json.load(open(sys.argv[1], encoding="utf-8-sig")).get("first_success_done") is True else 1)
PY
sleep 3.5  # the hint's own time
: >"$work/pill.txt"
e2e_hold 2.0
e2e_wait_notepad "lần đầulần hai" || e2e_fail "the second paste gave '$(e2e_notepad_text)'"
e2e_wait_pill 10 "Đã dán ✓" || e2e_fail "the second result was not shown"
sleep 2
e2e_pill_lines | grep -q "Tuyệt!" && e2e_fail "the hint came again"
e2e_outcome
