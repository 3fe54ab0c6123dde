#!/bin/bash
# Dictation into programs that take their time or their own keys, as a user meets them: the
# unpacked download with a Gemini key dictates into the slow paste target (tools/slowpaste),
# which reads the clipboard 0.9 s after its paste key, as a loaded document or a remote desktop
# does. Held and tapped, the dictated words land there (not the user's old clipboard), the pill
# says "Đã dán ✓", and the user's clipboard (text, a format of its own, "HTML Format") comes
# back byte for byte after the read. A target that never reads is told as a failed paste (the
# log's warning, "Không dán được, chữ đã lưu ở Lịch sử"), with the clipboard given back and the
# words in the history. A terminal that pastes on Shift+Insert only receives the words when
# paste_keys names its program, and is told as a failed paste when it does not.
# Arguments: build folder, source folder.
# rig: own
# timeout: 420
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup slow-target
[ -f "$build/slowpaste.exe" ] || mic_fail "no $build/slowpaste.exe"
# The same target under another program name, the one paste_keys names.
cp "$build/slowpaste.exe" "$work/slowterm.exe"
e2e_config '{"mode": "nguyen_van", "first_success_done": true,
  "paste_keys": {"slowterm.exe": "shift+insert"}}'
e2e_save_key gemini
texts=("Chữ đến muộn vẫn đúng chữ." "Nhấn hai lần cũng vậy." "Không ai đọc chữ này."
  "Terminal không nhận Ctrl+V." "Shift+Insert thì được.")
answers=""
for t in "${texts[@]}"; do answers+="${answers:+,}$(e2e_gemini_answer "$t")"; done
e2e_script "[$answers]"
e2e_mic_speech
e2e_clip_fill
e2e_start_app --exit-after 400
e2e_wait_started
e2e_pill_watch 390

# target NAME PROGRAM ARGS...: a slow paste target in front, its log in $work/NAME.log.
target() {
  local name=$1 program=$2; shift 2
  desktop_start "$name" "$program" --log "$(desktop_winpath "$work/$name.log")" --exit-after 380 "$@"
  local end=$((SECONDS + 30))
  until grep -qx ready "$work/$name.log" 2>/dev/null; do
    [ $SECONDS -ge $end ] && mic_fail "$name did not start: $(cat "$work/$name.err")"
    sleep 0.1
  done
  desktop_focus "Slow paste target" || mic_fail "$name did not take the focus"
}
target_text() { e2e_helper window-text VozariSlowPaste | tr -d '\r'; }
pill_count() { e2e_pill_lines | grep -cxF "$1"; }
wait_pill_count() {  # seconds text count
  local end=$((SECONDS + $1))
  until [ "$(pill_count "$2")" -ge "$3" ]; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}
wait_target_text() {  # text seconds
  local end=$((SECONDS + $2))
  until [ "$(target_text)" = "$1" ]; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}

# 1-2. Hold, then tap-tap, into the target that reads 0.9 s after its key.
target slow "$build/slowpaste.exe" --read-after-ms 900
e2e_hold 2.5
wait_target_text "${texts[0]}" 30 || e2e_fail "hold: the slow target holds '$(target_text)'"
wait_pill_count 10 "Đã dán ✓" 1 || e2e_fail "hold: the pill never said Đã dán ✓"
late=$(sed -n 's/^read \([0-9]*\) ms after the key: .*/\1/p' "$work/slow.log" | head -1)
[ "${late:-0}" -ge 900 ] || e2e_fail "hold: the target read after ${late:-?} ms, not after 900"
sleep 1  # the restore delay after the read
e2e_clip_unchanged || e2e_fail "hold: the clipboard was not given back: $(cat "$work/clip-after.txt")"
e2e_tap_tap 2.0
wait_target_text "${texts[0]}${texts[1]}" 30 || e2e_fail "tap: the slow target holds '$(target_text)'"
wait_pill_count 10 "Đã dán ✓" 2 || e2e_fail "tap: the pill did not say Đã dán ✓ again"
sleep 1
e2e_clip_unchanged || e2e_fail "tap: the clipboard was not given back: $(cat "$work/clip-after.txt")"
grep -q "Khong doc chu da dan" "$DESKTOP_DATA/vozari.log" && e2e_fail "a read target was told as not reading"
desktop_stop slow

# 3. A target that takes Ctrl+V and never reads.
target never "$build/slowpaste.exe" --never-read
e2e_hold 2.5
desktop_wait_count 30 "WARNING kalvoora.win: Cua so dich khong doc chu da dan" 1 ||
  e2e_fail "never: no warning that the target did not read"
wait_pill_count 10 "Không dán được, chữ đã lưu ở Lịch sử" 1 || e2e_fail "never: the pill did not tell the failure"
desktop_wait_log 10 "ERROR kalvoora: Dan that bai \(chu da luu lich su\)" || e2e_fail "never: no failure line"
grep -qx "key ctrl+v never read" "$work/never.log" || e2e_fail "never: Ctrl+V did not reach the target"
[ -z "$(target_text)" ] || e2e_fail "never: the target holds '$(target_text)'"
e2e_clip_unchanged || e2e_fail "never: the clipboard was not given back: $(cat "$work/clip-after.txt")"
desktop_stop never

# 4-5. A terminal that pastes on Shift+Insert only: Ctrl+V for a program paste_keys does not name,
# Shift+Insert for the one it names.
target term "$build/slowpaste.exe" --keys shift+insert --read-after-ms 200
e2e_hold 2.5
desktop_wait_count 30 "WARNING kalvoora.win: Cua so dich khong doc chu da dan" 2 ||
  e2e_fail "Ctrl+V terminal: no warning that the target did not read"
wait_pill_count 10 "Không dán được, chữ đã lưu ở Lịch sử" 2 || e2e_fail "Ctrl+V terminal: the pill did not tell"
grep -qx "key ctrl+v ignored" "$work/term.log" || e2e_fail "Ctrl+V terminal: the keys were not Ctrl+V"
[ -z "$(target_text)" ] || e2e_fail "Ctrl+V terminal: the target holds '$(target_text)'"
e2e_clip_unchanged || e2e_fail "Ctrl+V terminal: the clipboard was not given back"
desktop_stop term
target slowterm "$work/slowterm.exe" --keys shift+insert --read-after-ms 200
e2e_hold 2.5
wait_target_text "${texts[4]}" 30 || e2e_fail "Shift+Insert terminal: the target holds '$(target_text)'"
wait_pill_count 10 "Đã dán ✓" 3 || e2e_fail "Shift+Insert terminal: the pill never said Đã dán ✓"
desktop_wait_log 10 "Phim dan cho slowterm.exe: shift\+insert" || e2e_fail "no line for the paste keys"
grep -qx "key shift+insert" "$work/slowterm.log" || e2e_fail "Shift+Insert terminal: the key was not Shift+Insert"
sleep 1
e2e_clip_unchanged || e2e_fail "Shift+Insert terminal: the clipboard was not given back"
desktop_stop slowterm

# Every dictation is in the history, also the two that were not pasted.
expected=""
for t in "${texts[@]}"; do expected+="Nguyên văn · Gemini | $t"$'\n'; done
[ "$(e2e_history)" = "${expected%$'\n'}" ] || e2e_fail "history: $(e2e_history)"
[ "$(desktop_log | grep -c 'Tha phim -> dan: ')" = 5 ] || e2e_fail "not one release-to-paste line per dictation"
[ "$(e2e_requests generate)" = 5 ] || e2e_fail "not five Gemini requests: $(e2e_requests generate)"
[ -z "$(e2e_request_problems)" ] || e2e_fail "the stand-in found problems: $(e2e_request_problems)"
e2e_outcome
