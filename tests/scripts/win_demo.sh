#!/bin/bash
# The demo as a user runs it (inside this rig): it must paste the spoken sentence, print the
# dictation's log lines and two real screenshots, say that the recognizer is the stand-in, and
# leave no program of its own running. Arguments: build folder, source folder.
# rig: own
set -u
build=$1 src=$2
. "$(dirname "$0")/lib/checks.sh"
checks_begin vozari-demo-test

timeout 200 bash "$src/scripts/demo.sh" --build "$build" --out "$work/out" >"$work/demo.out" 2>"$work/demo.err"
rc=$?
[ $rc -eq 0 ] || fail "the demo ended with $rc"
out=$(cat "$work/demo.out")
sentence="Xin chào, tôi đang thử đọc chính tả bằng tiếng Việt."
grep -qx "  $sentence" "$work/demo.out" || fail "the pasted sentence is not printed"
grep -q "local stand-in" "$work/demo.out" || fail "the demo does not say that the recognizer is a stand-in"
grep -qE "Tha phim -> dan: [0-9.]+ giay \(gemini, nguyen_van\)" "$work/demo.out" ||
  fail "the dictation's log lines are not printed"
for shot in listening pasted; do
  grep -qF "$work/out/$shot.png" "$work/demo.out" || fail "the $shot screenshot's path is not printed"
  [ "$(identify -format '%wx%h' "$work/out/$shot.png" 2>/dev/null)" = "1280x800" ] ||
    fail "$shot.png is not a screenshot of the display"
done

# Programs of this prefix still running: the demo must have stopped the ones it started (its
# microphone server and feeder run from its scratch folder, /tmp/vozari-demo.*).
left=$(checks_left_running '*Vozari.exe*' '*notepad.exe*' '*/vozari-demo.*')
[ -z "$left" ] || fail "left running: $left"

if [ $fails -ne 0 ]; then echo "---- demo output"; echo "$out"; echo "---- stderr"; cat "$work/demo.err"; fi
[ $fails -eq 0 ] && echo "all checks passed"
exit $fails
