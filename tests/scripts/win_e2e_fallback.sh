#!/bin/bash
# Gemini overloaded with both keys saved: after its share of the time the same recording goes
# to OpenAI, whose text is pasted; the pill says "Đã dán ✓ (đã dùng OpenAI)" and the history
# label carries " (tự chuyển)". Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup fallback
e2e_both_keys
e2e_script "[$(e2e_gemini_overloaded 30),
             {\"endpoint\": \"transcriptions\", \"json\": {\"text\": \"OpenAI nghe thay Gemini.\"}}]"
e2e_mic_speech
e2e_ready

e2e_hold 2.5
e2e_wait_notepad "OpenAI nghe thay Gemini." 40 || e2e_fail "Notepad holds '$(e2e_notepad_text)'"
e2e_wait_pill 10 "Đã dán ✓ (đã dùng OpenAI)" || e2e_fail "the pill did not name OpenAI"
desktop_log | grep -qE "gemini loi E7 sau [0-9.]+s -> tu chuyen sang openai" || e2e_fail "no switch line"
[ "$(e2e_history)" = "Nguyên văn · OpenAI (tự chuyển) | OpenAI nghe thay Gemini." ] || e2e_fail "history: $(e2e_history)"
[ "$(e2e_requests generate)" -ge 1 ] || e2e_fail "Gemini was never asked"
e2e_outcome
