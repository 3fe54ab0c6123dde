#!/bin/bash
# The user's own words in tu-rieng.txt reach the recognizers: Gemini's instruction ends with
# "Các từ riêng, hãy viết đúng như sau: …"; after a switch to OpenAI in the tray, the realtime
# session's transcription prompt and the upload's form field "prompt" carry the same line.
# Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup own_words
e2e_config '{"mode": "nguyen_van", "provider": "gemini", "provider_explicit": true, "first_success_done": true}'
e2e_save_key gemini
e2e_save_key openai
# As Notepad saves it: a byte-order mark, CR LF, a comment.
printf '\xEF\xBB\xBF# Tên trong công ty\r\nNguyễn Thị Hằng\r\n\r\nVozarí\r\n' >"$DESKTOP_DATA/tu-rieng.txt"
line="Các từ riêng, hãy viết đúng như sau: Nguyễn Thị Hằng, Vozarí."
# The realtime session is closed at the commit, so that the recording is uploaded as well.
e2e_script "[$(e2e_gemini_answer "Chị Hằng dùng Vozarí."), {\"endpoint\": \"realtime\", \"json\": {\"end_at\": \"commit\"}},
  {\"endpoint\": \"transcriptions\", \"json\": {\"text\": \"Anh Hằng cũng vậy.\"}}]"
e2e_mic_speech
e2e_ready

# What the stand-in saw of an endpoint's last request, by a Python expression on its record r.
seen() {  # endpoint expression
  e2e_request_records "$1" | python3 -c 'import json, sys
records = json.load(sys.stdin)
r = records[-1] if records else {}
try:
    print(eval(sys.argv[1]))
except (KeyError, IndexError, TypeError):
    print("<none>")' "$2"
}

e2e_hold 2.0
e2e_wait_notepad "Chị Hằng dùng Vozarí." || e2e_fail "the Gemini dictation gave '$(e2e_notepad_text)'"
instruction=$(seen generate 'r["body"]["systemInstruction"]["parts"][0]["text"].splitlines()[-1]')
[ "$instruction" = "$line" ] || e2e_fail "Gemini's instruction ends with '$instruction'"

# Rows without separators: start, mode, recognizer (3rd); in its submenu the second, OpenAI.
e2e_tray_menu down down down right down return
desktop_wait_log 10 "Doi bo nghe: openai" || e2e_fail "the recognizer was not switched"
desktop_focus "Notepad"
sleep 1
e2e_hold 2.0
e2e_wait_notepad "Chị Hằng dùng Vozarí.Anh Hằng cũng vậy." || e2e_fail "the OpenAI dictation gave '$(e2e_notepad_text)'"
prompt=$(seen realtime 'r["update"]["session"]["audio"]["input"]["transcription"]["prompt"]')
[ "$prompt" = "$line" ] || e2e_fail "the realtime session's prompt: '$prompt'"
prompt=$(seen transcriptions 'r["body"]["prompt"]')
[ "$prompt" = "$line" ] || e2e_fail "the upload's prompt field: '$prompt'"
[ -z "$(e2e_request_problems)" ] || e2e_fail "the stand-in found problems: $(e2e_request_problems)"
e2e_outcome
