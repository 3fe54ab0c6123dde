#!/bin/bash
# A realtime session that never answers: once its wait is over the whole recording is uploaded
# and that transcription is pasted. Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup stream_silent
e2e_config '{"mode": "nguyen_van", "provider": "openai", "stream_finish_timeout_seconds": 1, "first_success_done": true}'
e2e_save_key openai
e2e_script '[{"endpoint": "realtime", "json": {"silent": true}},
             {"endpoint": "transcriptions", "json": {"text": "Tải cả đoạn lên thay cho dòng."}}]'
e2e_mic_speech
e2e_ready

e2e_hold 2.5
e2e_wait_notepad "Tải cả đoạn lên thay cho dòng." || e2e_fail "Notepad holds '$(e2e_notepad_text)'"
desktop_wait_log 20 "Streaming .*-> gui ca doan theo cach cu" || e2e_fail "no fallback line for the silent stream"
desktop_log | grep -q "Chep xong (openai, streaming)" && e2e_fail "the text was taken from the stream"
[ "$(e2e_requests transcriptions)" = 1 ] || e2e_fail "not one upload: $(e2e_requests transcriptions)"
[ -z "$(e2e_request_problems)" ] || e2e_fail "the stand-in found problems: $(e2e_request_problems)"
e2e_outcome
