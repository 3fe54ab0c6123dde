#!/bin/bash
# history.txt held open by another program (an editor that locks what it has open): the line
# cannot be written, the log says so, and the words are still pasted; the program goes on,
# and once the file is free again the next dictation is in it. Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup history_locked
e2e_config '{"mode": "nguyen_van", "first_success_done": true}'
e2e_save_key gemini
printf '2024-05-01 08:00:00 | Nguyên văn · Gemini | dòng cũ\r\n' >"$DESKTOP_DATA/history.txt"
cp "$DESKTOP_DATA/history.txt" "$work/history.before"
e2e_script "[$(e2e_gemini_answer "Vẫn dán dù sổ bị khoá."), $(e2e_gemini_answer " Rồi ghi tiếp.")]"
e2e_mic_speech
e2e_ready

desktop_start holder "$build/winhelper.exe" hold-file "$(desktop_winpath "$DESKTOP_DATA/history.txt")" 25
end=$((SECONDS + 20))
until grep -q held "$work/holder.out" 2>/dev/null || [ $SECONDS -ge $end ]; do sleep 0.1; done
grep -q held "$work/holder.out" || e2e_fail "the history file could not be held"
e2e_hold 2.0
e2e_wait_notepad "Vẫn dán dù sổ bị khoá." || e2e_fail "Notepad holds '$(e2e_notepad_text)'"
desktop_wait_log 10 "Khong ghi duoc lich su" || e2e_fail "the failed history write was not logged"
cmp -s "$DESKTOP_DATA/history.txt" "$work/history.before" || e2e_fail "the held file changed"
desktop_alive vozari || e2e_fail "Vozari.exe ended"

kill "${DESKTOP_PIDS[holder]}" 2>/dev/null
desktop_wait_exit holder 15 || e2e_fail "the holder did not end"
sleep 1
e2e_hold 2.0
e2e_wait_notepad "Vẫn dán dù sổ bị khoá.Rồi ghi tiếp." || e2e_fail "the next dictation gave '$(e2e_notepad_text)'"
e2e_history | tail -1 | grep -qxF "Nguyên văn · Gemini | Rồi ghi tiếp." || e2e_fail "history: $(e2e_history)"
e2e_history | head -1 | grep -qxF "Nguyên văn · Gemini | dòng cũ" || e2e_fail "the old line was lost: $(e2e_history)"
e2e_outcome
