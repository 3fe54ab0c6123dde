#!/bin/bash
# A config.json that is not JSON (cut off mid-write, say) does not stop the program: it says
# so in the log, starts with the defaults (clean-up mode, Gemini) and dictates; the first save
# keeps the user's file as config.json.bad.
# Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup corrupt_config
printf '{"mode": "nguyen_van", "hotkey": "ctrl+alt' >"$DESKTOP_DATA/config.json"
cp "$DESKTOP_DATA/config.json" "$work/config.before"
e2e_save_key gemini
e2e_script "[$(e2e_gemini_answer '{"nguyen_van": "van chay duoc", "viet_gon": "Vẫn chạy được."}')]"
e2e_mic_speech
e2e_ready

desktop_log | grep -q "ERROR kalvoora.config: Khong doc duoc config.json" || e2e_fail "the bad file was not logged"
desktop_log | grep -q "phim tat: ctrl+shift+space, che do: viet_gon" || e2e_fail "not started with the defaults"
e2e_hold 2.0
e2e_wait_notepad "Vẫn chạy được." || e2e_fail "no dictation with a bad config.json: '$(e2e_notepad_text)'"
desktop_alive vozari || e2e_fail "Vozari.exe ended"
# The first success saves the settings: what the user had written is kept beside them.
e2e_wait_file "$DESKTOP_DATA/config.json.bad" 10 || e2e_fail "no config.json.bad after the first save"
cmp -s "$DESKTOP_DATA/config.json.bad" "$work/config.before" || e2e_fail "config.json.bad is not the user's file"
python3 -c 'import json, sys; json.load(open(sys.argv[1], encoding="utf-8-sig"))' "$DESKTOP_DATA/config.json" ||
  e2e_fail "the saved config.json is not JSON"
e2e_outcome
