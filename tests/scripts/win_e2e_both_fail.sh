#!/bin/bash
# Gemini overloaded and OpenAI failing too: the user is told what the first recognizer had
# ("Google đang quá tải, thử lại sau giây lát"), nothing is pasted, the clipboard and the
# history stay as they were, and the program keeps running. Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup both_fail
e2e_both_keys
broken='{"endpoint": "transcriptions", "status": 500, "json": {"error": {"message": "internal error", "type": "server_error"}}}'
e2e_script "[$(e2e_gemini_overloaded 30), $(e2e_repeat 3 "$broken")]"
e2e_mic_speech
e2e_clip_fill
e2e_ready

e2e_hold 2.5
e2e_wait_pill 40 "Google đang quá tải, thử lại sau giây lát — thử lại ở menu khay" || e2e_fail "the pill did not tell of the overload"
desktop_log | grep -q "Bo du phong openai cung loi E3" || e2e_fail "no line for the failed fallback"
[ "$(e2e_requests transcriptions)" -ge 1 ] || e2e_fail "OpenAI was never asked"
[ -z "$(e2e_notepad_text)" ] || e2e_fail "Notepad got '$(e2e_notepad_text)'"
e2e_clip_unchanged || e2e_fail "the clipboard changed"
[ -e "$DESKTOP_DATA/history.txt" ] && e2e_fail "a history line without a text: $(e2e_history)"
desktop_alive vozari || e2e_fail "Vozari.exe ended"
e2e_outcome
