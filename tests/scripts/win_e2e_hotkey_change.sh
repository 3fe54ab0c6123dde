#!/bin/bash
# The hotkey changed from the tray menu ("Phím tắt" → Ctrl+Alt+Space): the pill confirms it,
# config.json keeps it, the new hotkey dictates and the old one no longer starts anything.
# Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup hotkey_change
e2e_config '{"mode": "nguyen_van", "first_success_done": true}'
e2e_save_key gemini
e2e_script "[$(e2e_gemini_answer "Phím mới chạy rồi.")]"
e2e_mic_speech
e2e_ready

# Rows without separators: start, mode, recognizer, language, hotkey (5th); in its submenu the
# second choice, Ctrl+Alt+Space.
e2e_tray_menu down down down down down right down return
e2e_wait_pill 10 "Phím tắt mới: Ctrl+Alt+Space" || e2e_fail "the pill did not confirm the new hotkey"
desktop_wait_log 10 "Doi phim tat: ctrl\+alt\+space" || e2e_fail "no hotkey-change line"
python3 - "$DESKTOP_DATA/config.json" <<'PY' || e2e_fail "config.json: $(cat "$DESKTOP_DATA/config.json")"
import json, sys
sys.exit(0 if json.load(open(sys.argv[1], encoding="utf-8-sig")).get("hotkey") == "ctrl+alt+space" else 1)
PY

desktop_focus "Notepad"
sleep 3  # the confirmation's own time
: >"$work/pill.txt"
desktop_hotkey_tap
sleep 1.5
e2e_pill_lines | grep -qxF "Đang nghe…" && e2e_fail "the old hotkey still starts a recording"
desktop_log | grep -q "Dung ghi: " && e2e_fail "the old hotkey still stops a recording"

xdotool keydown ctrl alt
sleep 0.1
xdotool keydown space
sleep 2.0
xdotool keyup space
sleep 0.05
xdotool keyup alt ctrl
e2e_wait_notepad "Phím mới chạy rồi." || e2e_fail "the new hotkey gave '$(e2e_notepad_text)'"
e2e_outcome
