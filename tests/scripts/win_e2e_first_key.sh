#!/bin/bash
# A first start without any key, from the unpacked download: the key window opens by itself; the
# user types a Gemini key (as a whole .env line) and presses Enter; the stand-in accepts it; the
# key is stored protected (not in clear), the window thanks the user and closes; the next press
# over Notepad dictates. Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup first_key
e2e_config '{"mode": "nguyen_van", "first_success_done": true}'
text="Chào bạn, khoá vừa lưu đã dùng được."
e2e_script "[$(e2e_gemini_answer "$text")]"
e2e_mic_speech
e2e_start_app --exit-after 150
e2e_wait_started

# The key window, as Windows knows it (the program's other windows carry its name too).
key_window_open() { e2e_helper controls VozariKeyWindow >/dev/null; }
key_window() { timeout 10 xdotool search --onlyvisible --name '^Vozarí$' 2>/dev/null | head -1; }
end=$((SECONDS + 30))
until key_window_open || [ $SECONDS -ge $end ]; do sleep 0.2; done
key_window_open || { e2e_fail "no key window at a start without a key"; e2e_outcome; }
desktop_wait_log 10 "Mo man dan khoa \(gemini\)" || e2e_fail "the start did not open the key window for Gemini"
# The window puts the keyboard focus in the key field itself; the X focus is given to it as a
# window manager would.
timeout 10 xdotool windowfocus --sync "$(key_window)" >/dev/null 2>&1
sleep 0.5
timeout 20 xdotool type --delay 15 "GEMINI_API_KEY=\"$E2E_KEY_GEMINI\""
timeout 10 xdotool key Return

e2e_wait_file "$DESKTOP_DATA/gemini-key.bin" 30 || e2e_fail "no key file after the check"
desktop_wait_log 10 "Kiem tra khoa gemini: ok" || e2e_fail "no check line in the log"
grep -qaF "${E2E_KEY_GEMINI:0:12}" "$DESKTOP_DATA/gemini-key.bin" 2>/dev/null && e2e_fail "the key file holds the key in clear"
end=$((SECONDS + 15))
while key_window_open && [ $SECONDS -lt $end ]; do sleep 0.2; done
key_window_open && e2e_fail "the key window did not close after the key was stored"
[ "$(e2e_requests models)" -ge 1 ] || e2e_fail "the key was not checked with the stand-in"

e2e_notepad
e2e_pill_watch 60
e2e_hold 2.5
e2e_wait_notepad "$text" || e2e_fail "after storing the key Notepad holds '$(e2e_notepad_text)'"
e2e_wait_pill 10 "Đã dán ✓" || e2e_fail "the pill never said Đã dán ✓"
e2e_outcome
