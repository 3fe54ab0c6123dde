#!/bin/bash
# Dictation with OpenAI streams the audio while the user speaks: the text of the realtime
# session is pasted at the release without an upload (the stand-in sees no transcription
# request). Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup stream
e2e_config '{"mode": "nguyen_van", "provider": "openai", "first_success_done": true}'
e2e_save_key openai
e2e_script '[{"endpoint": "realtime", "json": {"transcript": "Chữ đến theo dòng, không cần tải lên."}}]'
e2e_mic_speech
e2e_clip_fill
e2e_ready

e2e_hold 2.5
e2e_wait_notepad "Chữ đến theo dòng, không cần tải lên." || e2e_fail "Notepad holds '$(e2e_notepad_text)'"
desktop_wait_log 20 "Chep xong \(openai, streaming\)" || e2e_fail "the text did not come from the stream"
[ "$(e2e_requests realtime)" = 1 ] || e2e_fail "not one realtime session: $(e2e_requests realtime)"
[ "$(e2e_requests transcriptions)" = 0 ] || e2e_fail "the recording was uploaded as well"
[ -z "$(e2e_request_problems)" ] || e2e_fail "the stand-in found problems: $(e2e_request_problems)"
sleep 1
e2e_clip_unchanged || e2e_fail "the clipboard was not given back"
e2e_outcome
