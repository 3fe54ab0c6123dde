#!/bin/bash
# The slow paste target the paste tests rely on, driven with real keys on the virtual display: it
# reads the clipboard only the given time after its paste key, so what lands in its Edit is the
# clipboard as it is then (a paste that puts the user's clipboard back too early shows the old
# text); it pastes on the chosen keys only; --never-read takes the keys and reads nothing; the
# monitor reads at every clipboard update and pastes nothing. Runs inside the test rig.
# Arguments: build folder, source folder.
# rig: own
# timeout: 120
set -u
build=$1 src=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/checks.sh"
checks_begin vozari-slowpaste
. "$here/lib/desktop.sh"
trap 'desktop_cleanup; rm -rf "$work"' EXIT
[ -f "$build/slowpaste.exe" ] || { echo "FAIL: no $build/slowpaste.exe"; exit 1; }

helper() {  # output in $work/helper.out, never a pipe
  timeout 30 "$VOZARI_WINE64" "$build/winhelper.exe" "$@" </dev/null >"$work/helper.out" 2>>"$work/helper.err"
}
clip_put() {
  printf '%s' "$1" >"$work/clip.txt"
  helper clip-put "$(desktop_winpath "$work/clip.txt")"
}
edit_text() {  # CLASS: the text of its Edit control, in $work/helper.out
  helper window-text "$1"
}

# target NAME ARGS...: starts slowpaste with its log in $work/NAME.log and waits until its window
# is up and has the keyboard.
target() {
  local name=$1; shift
  desktop_start "$name" "$build/slowpaste.exe" --log "$(desktop_winpath "$work/$name.log")" \
    --exit-after 60 "$@"
  wait_line "$name" 30 '^ready$' || { fail "$name: slowpaste did not start: $(cat "$work/$name.err")"; return 1; }
}
wait_line() {  # NAME SECONDS REGEX: waits until the target's log has a line matching REGEX
  local end=$((SECONDS + $2))
  until grep -qE "$3" "$work/$1.log" 2>/dev/null; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.05
  done
}
focus() { desktop_focus "$1" || fail "the window \"$1\" did not take the focus"; }

# 1. Late read: the paste key first, then the clipboard changes; the read 1.5 s after the key
#    takes the new text, as a target does whose clipboard was put back too early.
if target late --read-after-ms 1500; then
  focus "Slow paste target"
  clip_put "chữ cũ của người dùng" || fail "could not fill the clipboard"
  xdotool key ctrl+v
  wait_line late 10 '^key ctrl\+v$' || fail "late: Ctrl+V did not reach the target"
  clip_put "Xin chào, chữ vừa đọc" || fail "could not fill the clipboard again"
  grep -q '^read ' "$work/late.log" &&
    fail "late: the target had read before the clipboard changed (the rig is too slow for this check)"
  wait_line late 10 '^read ' || fail "late: no read after Ctrl+V"
  waited=$(sed -n 's/^read \([0-9]*\) ms after the key: .*/\1/p' "$work/late.log")
  [ "${waited:-0}" -ge 1500 ] || fail "late: read ${waited:-?} ms after the key, not after 1500 ms"
  grep -qxF "read $waited ms after the key: Xin chào, chữ vừa đọc" "$work/late.log" ||
    fail "late: the read took other text: $(grep '^read ' "$work/late.log")"
  edit_text VozariSlowPaste && [ "$(cat "$work/helper.out")" = "Xin chào, chữ vừa đọc" ] ||
    fail "late: the Edit holds \"$(cat "$work/helper.out")\""
  desktop_stop late
fi

# 2. Paste keys: each setting pastes on its own key only; the other two do nothing.
for keys in ctrl+v shift+insert ctrl+shift+v; do
  target "keys-$keys" --keys "$keys" --read-after-ms 200 || continue
  focus "Slow paste target"
  clip_put "dán bằng $keys" || fail "could not fill the clipboard"
  for key in ctrl+v shift+insert ctrl+shift+v; do
    [ "$key" = "$keys" ] && continue
    xdotool key "${key/insert/Insert}"
    wait_line "keys-$keys" 10 "^key ${key//+/\\+} ignored$" || fail "keys $keys: $key was not seen as ignored"
  done
  xdotool key "${keys/insert/Insert}"
  wait_line "keys-$keys" 10 '^read ' || fail "keys $keys: $keys did not paste"
  edit_text VozariSlowPaste && [ "$(cat "$work/helper.out")" = "dán bằng $keys" ] ||
    fail "keys $keys: the Edit holds \"$(cat "$work/helper.out")\""
  desktop_stop "keys-$keys"
done

# 3. A target that never reads: the key is taken, nothing arrives; the Edit still takes typing.
if target never --never-read --read-after-ms 200; then
  focus "Slow paste target"
  clip_put "không bao giờ được đọc" || fail "could not fill the clipboard"
  xdotool key ctrl+v
  wait_line never 10 '^key ctrl\+v never read$' || fail "never: Ctrl+V did not reach the target"
  sleep 1  # five times the delay a reading target would take
  xdotool type x
  edit_text VozariSlowPaste && [ "$(cat "$work/helper.out")" = "x" ] ||
    fail "never: the Edit holds \"$(cat "$work/helper.out")\", not only the typed x"
  grep -qE '^(read |monitor read:)' "$work/never.log" && fail "never: the target read the clipboard"
  desktop_stop never
fi

# 4. A clipboard monitor: one read of the text at every update, nothing pasted, even on Ctrl+V.
if target monitor --monitor; then
  clip_put "một" || fail "could not fill the clipboard"
  wait_line monitor 10 '^monitor read: một$' || fail "monitor: the first update was not read"
  clip_put "hai" || fail "could not fill the clipboard again"
  wait_line monitor 10 '^monitor read: hai$' || fail "monitor: the second update was not read"
  focus "Clipboard monitor"
  xdotool key ctrl+v
  wait_line monitor 10 '^key ctrl\+v ignored$' || fail "monitor: Ctrl+V was not seen"
  edit_text VozariClipboardMonitor && [ -z "$(cat "$work/helper.out")" ] ||
    fail "monitor: the Edit holds \"$(cat "$work/helper.out")\""
  desktop_stop monitor
fi

left=$(checks_left_running '*slowpaste.exe*')
[ -z "$left" ] || fail "left running: $left"
if [ $fails -ne 0 ]; then
  for f in "$work"/*.log; do echo "---- $(basename "$f")"; cat "$f"; done
fi
[ $fails -eq 0 ] && echo "all checks passed"
exit $fails
