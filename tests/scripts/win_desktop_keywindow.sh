#!/bin/bash
# The key window as a first-time user meets it: Vozari.exe started without a key opens it; a key
# typed into the field and Enter are checked against the stand-in (ok, invalid, no_quota,
# network), a good key is stored as a protected file that the next start reads, the success
# text names the hotkey and the window closes 2.5 s later; Escape closes it; a recognizer
# switch clears the field. The layout is read back from the window's controls and from
# screenshots (kept in the build's artifacts folder). Then the test mode --test-key-check logs
# the text shown for every status. Runs inside the test rig. Arguments: build folder, source
# folder.
# rig: own
# cost: 50
set -u
build=$1
source=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/apisim.sh"
die() { echo "FAIL: $*" >&2; exit 1; }
[ -n "${VOZARI_WINE64:-}" ] && [ -n "${WINEPREFIX:-}" ] || die "run inside scripts/with-rig.sh"
. "$here/lib/desktop.sh"

work=$(mktemp -d /tmp/vozari-keywindow.XXXXXX)
shots=$build/artifacts
mkdir -p "$shots"
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
helper() { timeout 60 "$VOZARI_WINE64" "$build/winhelper.exe" "$@" </dev/null 2>>"$work/helper.err"; }

start_apisim "$build" "$work" || exit 1
trap 'desktop_cleanup; stop_apisim; rm -rf "$work"' EXIT  # start_apisim set its own

sim() {  # POST path [json]
  python3 - "$apisim_port" "$1" "${2:-}" <<'PY' || die "the stand-in did not answer $1"
import sys, urllib.request
port, path, body = sys.argv[1], sys.argv[2], sys.argv[3].encode()
req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", body, {"Content-Type": "application/json"})
urllib.request.urlopen(req, timeout=10).read()
PY
}

# ---- the window as another process sees it ----

# The window's controls in $work/controls.txt; false when no key window is shown.
read_controls() {
  helper controls VozariKeyWindow >"$work/controls.raw" || return 1
  tr -d '\r' <"$work/controls.raw" >"$work/controls.txt"
}
wait_window() {  # seconds
  local end=$((SECONDS + $1))
  until read_controls; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}
window_gone() { ! read_controls; }
control() {  # id column (1 id, 2 visible, 3 enabled, 4 x, 5 y, 6 w, 7 h, 9 text)
  if [ "$2" = 9 ]; then
    awk -v id="$1" '$1 == id { $1 = $2 = $3 = $4 = $5 = $6 = $7 = $8 = ""; sub(/^ +/, ""); print; exit }' \
      "$work/controls.txt"
  else
    awk -v id="$1" -v c="$2" '$1 == id { print $c; exit }' "$work/controls.txt"
  fi
}
window_field() { awk -v c="$1" '$1 == "window" { print $c; exit }' "$work/controls.txt"; }

ID_HEADING=100 ID_PROMPT=101 ID_GEMINI=102 ID_OPENAI=103 ID_TIP=104 ID_PAGE=105 ID_TEXT1=106
ID_TEXT2=107 ID_HINT=108 ID_EDIT=109 ID_EYE=110 ID_CHECK=111 ID_STATUS=112 ID_BILLING=113
ID_GUIDE=114 ID_DELETE=115 ID_VERSION=116
# The footer names the version of project() in CMakeLists.txt.
version=$(sed -n 's/^project(Vozari VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")

status_text() { read_controls && control $ID_STATUS 9; }
wait_status() {  # seconds text
  local end=$((SECONDS + $1))
  until [ "$(status_text)" = "$2" ]; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}

# The elements from top to bottom with the spacings of the layout at scale 1.0: each one's top
# is the previous one's bottom plus the spacing, all aligned left, the version 10 below the bottom
# row and the client area 22 below it. Sizes come from the window itself (the texts as measured
# there).
check_layout() {  # name
  local cx cy cw ch
  cx=$(window_field 7) cy=$(window_field 8) cw=$(window_field 9) ch=$(window_field 10)
  top() { control "$1" 5; }
  bottom() { echo $(( $(control "$1" 5) + $(control "$1" 7) )); }
  left() { echo $(( $(control "$1" 4) - cx )); }
  expect_gap() {  # what above below gap
    local got=$(( $(top "$3") - $2 ))
    [ "$got" -eq "$4" ] || fail "$name: $1 is $got below what precedes it, not $4"
  }
  local name=$1
  expect_gap heading "$cy" $ID_HEADING 22
  expect_gap prompt "$(bottom $ID_HEADING)" $ID_PROMPT 2
  expect_gap "first radio" "$(bottom $ID_PROMPT)" $ID_GEMINI 8
  expect_gap "second radio" "$(bottom $ID_GEMINI)" $ID_OPENAI 0
  expect_gap tip "$(bottom $ID_OPENAI)" $ID_TIP 4
  expect_gap "page button" "$(bottom $ID_TIP)" $ID_PAGE $((8 + 10))
  expect_gap "first panel text" "$(bottom $ID_PAGE)" $ID_TEXT1 $((6 + 2))
  expect_gap "second panel text" "$(bottom $ID_TEXT1)" $ID_TEXT2 2
  expect_gap "paste hint" "$(bottom $ID_TEXT2)" $ID_HINT $((10 + 12))
  expect_gap "eye button" "$(bottom $ID_HINT)" $ID_EYE $((4 + 1))
  expect_gap "check button" "$(bottom $ID_EYE)" $ID_CHECK $((1 + 12))
  expect_gap "status line" "$(bottom $ID_CHECK)" $ID_STATUS 10
  local last=$ID_STATUS
  if [ "$(control $ID_BILLING 2)" = 1 ]; then
    expect_gap "billing button" "$(bottom $ID_STATUS)" $ID_BILLING 6
    expect_gap "bottom row" "$(bottom $ID_BILLING)" $ID_GUIDE $((10 + 4))
  else
    expect_gap "bottom row" "$(bottom $ID_STATUS)" $ID_GUIDE $((6 + 4))
  fi
  expect_gap "version" "$(bottom $ID_GUIDE)" $ID_VERSION 10
  [ "$(control $ID_VERSION 9)" = "Phiên bản $version" ] ||
    fail "$name: the footer says '$(control $ID_VERSION 9)', not the version $version"
  [ $(( cy + ch - $(bottom $ID_VERSION) )) -eq 22 ] || fail "$name: the client area does not end 22 below the version"
  local id
  for id in $ID_HEADING $ID_PROMPT $ID_GEMINI $ID_OPENAI $ID_TIP $ID_HINT $ID_CHECK $ID_STATUS $ID_GUIDE $ID_VERSION; do
    [ "$(left $id)" -eq 28 ] || fail "$name: control $id starts $(left $id) from the left edge, not 28"
  done
  for id in $ID_PAGE $ID_TEXT1 $ID_TEXT2; do
    [ "$(left $id)" -eq $((28 + 14)) ] || fail "$name: panel control $id starts $(left $id) from the left edge"
  done
  # Long texts wrap at 400 (the panel's at 400 - 28); the window is the content and 2 x 28 wide.
  for id in $ID_TIP $ID_STATUS; do
    [ "$(control $id 6)" -le 400 ] || fail "$name: control $id is wider than the wrap width"
  done
  [ "$(control $ID_TEXT2 6)" -le 372 ] || fail "$name: the panel text is wider than its wrap width"
  [ "$(control $ID_TEXT2 7)" -gt "$(control $ID_HINT 7)" ] || fail "$name: the second panel text did not wrap"
  # The key row spans the content: its border ends 28 from the right edge; nothing goes further.
  [ $(( $(control $ID_EYE 4) + $(control $ID_EYE 6) + 1 + 28 - cx )) -eq "$cw" ] ||
    fail "$name: the key row does not end 28 from the right edge of the client area ($cw)"
  for id in $ID_HEADING $ID_PROMPT $ID_GEMINI $ID_OPENAI $ID_TIP $ID_PAGE $ID_TEXT1 $ID_TEXT2 $ID_HINT \
            $ID_CHECK $ID_STATUS $ID_BILLING $ID_GUIDE $ID_DELETE $ID_VERSION; do
    [ "$(control $id 2)" = 1 ] || continue
    [ $(( $(control $id 4) + $(control $id 6) - cx )) -le $(( cw - 28 )) ] ||
      fail "$name: control $id reaches into the right margin"
  done
  # Placed at (screen - window) // 2 and // 3 on the 1280x800 display when it opens; a later
  # change of size keeps the top-left corner where it was.
  local wx wy ww wh
  wx=$(window_field 2) wy=$(window_field 3) ww=$(window_field 4) wh=$(window_field 5)
  if [ "${2:-}" = opened ]; then
    [ "$wx" -eq $(( (1280 - ww) / 2 )) ] || fail "$name: window at x=$wx, not $(( (1280 - ww) / 2 ))"
    [ "$wy" -eq $(( (800 - wh) / 3 )) ] || fail "$name: window at y=$wy, not $(( (800 - wh) / 3 ))"
    opened_at="$wx $wy"
  else
    [ "$wx $wy" = "$opened_at" ] || fail "$name: the window moved from $opened_at to $wx $wy"
  fi
}

# The window cut out of a screenshot of the display, kept as keywindow-NAME.png.
shoot() {  # name
  local png=$shots/keywindow-$1.png
  import -window root "$work/screen.png" || { fail "no screenshot"; return; }
  convert "$work/screen.png" -crop "$(window_field 4)x$(window_field 5)+$(window_field 2)+$(window_field 3)" \
    +repage "$png" || fail "could not crop the screenshot"
  # The footer shows its version and nothing else: no stroke of the link above it left there when
  # a longer status line moved both down.
  [ "$(pixels_like $ID_VERSION '#168A8C')" -eq 0 ] || fail "$1: the footer shows pixels of the link's colour"
  [ "$(pixels_like $ID_VERSION '#5F6B75')" -gt 20 ] || fail "$1: the footer's version is not on the screen"
}
# How many pixels of a control's rectangle on the last screenshot are within 40 of a colour.
pixels_like() {  # id hex
  local x y w h
  x=$(control "$1" 4) y=$(control "$1" 5) w=$(control "$1" 6) h=$(control "$1" 7)
  convert "$work/screen.png" -crop "${w}x${h}+${x}+${y}" +repage -depth 8 txt:- |
    python3 -c '
import re, sys
want = [int(sys.argv[1][i:i + 2], 16) for i in (1, 3, 5)]
n = 0
for line in sys.stdin:
    m = re.search(r"#([0-9A-Fa-f]{6})", line)
    if m and not line.startswith("#"):
        c = [int(m.group(1)[i:i + 2], 16) for i in (0, 2, 4)]
        n += max(abs(a - b) for a, b in zip(c, want)) <= 40
print(n)' "$2"
}

# ---- running the program ----

vozari_start() {  # args...
  VOZARI_GEMINI_BASE_URL="http://127.0.0.1:$apisim_port" VOZARI_OPENAI_BASE_URL="http://127.0.0.1:$apisim_port/v1" \
    desktop_start vozari "$build/Vozari.exe" --exit-after 120 "$@"
  desktop_wait_log 60 "Vozari da chay" || die "Vozari.exe did not start: $(desktop_log | tail -3)"
}
vozari_stop() {
  kill "${DESKTOP_PIDS[vozari]}" 2>/dev/null
  desktop_wait_exit vozari 20 || kill -9 "${DESKTOP_PIDS[vozari]}" 2>/dev/null
  unset "DESKTOP_PIDS[vozari]"
}
focus_window() {
  read_controls || return 1
  timeout 10 xdotool windowfocus --sync "$(window_field 6)" >/dev/null 2>&1
  sleep 0.3
}
type_key() {  # text: into the key field, clicked first, then Enter
  focus_window || { fail "no window to type into"; return; }
  click_control $ID_EDIT
  timeout 20 xdotool type --delay 15 "$1"
  sleep 0.2
  timeout 10 xdotool key Return
}
click_control() {  # id
  read_controls || return 1
  timeout 10 xdotool mousemove $(( $(control "$1" 4) + 8 )) $(( $(control "$1" 5) + $(control "$1" 7) / 2 )) click 1
}

GEMINI_KEY="AIzaSyTest-0123456789abcdefghijklmnopq"
OPENAI_KEY="sk-proj-Test0123456789abcdefghij"
OK_TEXT="✓ Khoá dùng được. Bấm Ctrl+Shift+Space để bắt đầu nói."

# ---- 1. first start: the window opens on Gemini; a good key is stored and the window closes ----
desktop_fresh_data
vozari_start
desktop_wait_log 30 "Mo man dan khoa \(gemini\)" || fail "no key window opened at start"
wait_window 30 || die "the key window is not on the screen"
[ "$(control $ID_HEADING 9)" = "Vozarí" ] || fail "heading '$(control $ID_HEADING 9)'"
[ "$(control $ID_PAGE 9)" = "Lấy khoá Google miễn phí ↗" ] || fail "Gemini page button '$(control $ID_PAGE 9)'"
[ "$(control $ID_BILLING 2)" = 0 ] || fail "the billing button shows at first"
[ "$(control $ID_DELETE 2)" = 0 ] || fail "a delete link without a stored key"
check_layout first opened
shoot gemini
[ "$(pixels_like $ID_CHECK '#168A8C')" -gt 1000 ] || fail "the check button is not teal on the screen"
[ "$(pixels_like $ID_TEXT1 '#F3F6F7')" -gt 1000 ] || fail "the panel is not on its field colour"

sim /_sim/script '[{"endpoint": "models", "status": 200, "json": {"models": [{"name": "models/gemini-flash-latest"}]}}]'
type_key "GEMINI_API_KEY=\"$GEMINI_KEY\""
desktop_wait_log 30 "Kiem tra khoa gemini: ok" || fail "no check line for the Gemini key"
saved_at=$(date +%s%3N)
wait_status 5 "$OK_TEXT" || fail "success text '$(status_text)'"
shoot gemini-ok
[ "$(pixels_like $ID_STATUS '#138A6B')" -gt 20 ] || fail "the success text is not green on the screen"
desktop_wait_log 10 "Da luu khoa gemini \(ma hoa DPAPI\)" || fail "the key was not stored"
end=$((SECONDS + 10))
until window_gone || [ $SECONDS -ge $end ]; do sleep 0.1; done
window_gone || fail "the window is still open 10 s after the save"
closed_after=$(( $(date +%s%3N) - saved_at ))
echo "the window closed ${closed_after} ms after the check line"
[ "$closed_after" -ge 2000 ] || fail "the window closed ${closed_after} ms after the save, before 2.5 s"
key_file=$DESKTOP_DATA/gemini-key.bin
[ -s "$key_file" ] || fail "no protected key file"
[ "$(head -c 4 "$key_file" | od -An -tx1 | tr -d ' \n')" = "01000000" ] || fail "the key file is not a protected blob"
grep -qF "$GEMINI_KEY" "$key_file" && fail "the key file holds the key in the clear"
vozari_stop
grep -qF "$GEMINI_KEY" "$DESKTOP_DATA/vozari.log" && fail "the key reached the log"

# The next start reads the stored key and opens no window.
cp "$DESKTOP_DATA/vozari.log" "$work/first.log"
: >"$DESKTOP_DATA/vozari.log"
vozari_start
desktop_log | grep -q "co khoa: True" || fail "the next start did not read the stored key: $(desktop_log | head -2)"
sleep 2
desktop_log | grep -q "Mo man dan khoa" && fail "a key window opened although a key is stored"
vozari_stop

# ---- 2. OpenAI: a recognizer switch clears the field; invalid, no_quota, network; Escape ----
desktop_fresh_data
printf '{"api_timeout_seconds": 3}' >"$DESKTOP_DATA/config.json"
vozari_start
wait_window 30 || die "the key window did not open on the second start"
check_layout second opened
# A press of the hotkey without a key brings the open window up; it opens no second one.
desktop_hotkey_tap
desktop_wait_log 10 "Chua co khoa -> mo man dan khoa" || fail "the press without a key was not seen"
sleep 1
[ "$(desktop_log | grep -c "Mo man dan khoa")" -eq 1 ] || fail "a second key window was opened: $(desktop_log | grep "Mo man")"
wait_window 5 || fail "the key window went away after the press"
focus_window
timeout 20 xdotool type --delay 15 "typed before the switch"
sleep 0.3
read_controls
[ "$(control $ID_EDIT 9)" = "typed before the switch" ] || fail "typing reached the field as '$(control $ID_EDIT 9)'"
# "Dán" from the field's context menu replaces the whole field with the clipboard's text.
printf 'OPENAI_API_KEY="sk-from-the-clipboard"' >"$work/clip.txt"
helper clip-put "$(desktop_winpath "$work/clip.txt")" || fail "could not fill the clipboard"
timeout 10 xdotool mousemove $(( $(control $ID_EDIT 4) + 20 )) $(( $(control $ID_EDIT 5) + 5 )) click 3
if helper menu-rect 5 >"$work/menu.raw"; then
  read -r ml mt mr mb < <(tr -d '\r' <"$work/menu.raw")
  timeout 10 xdotool mousemove $(( (ml + mr) / 2 )) $(( (mt + mb) / 2 )) click 1
  sleep 0.5
  read_controls
  [ "$(control $ID_EDIT 9)" = 'OPENAI_API_KEY="sk-from-the-clipboard"' ] ||
    fail "after Dán the field holds '$(control $ID_EDIT 9)'"
else
  fail "no context menu on the key field"
fi
click_control $ID_OPENAI || fail "could not click the OpenAI radio button"
sleep 0.5
read_controls
[ "$(control $ID_PAGE 9)" = "Mở trang lấy khoá ↗" ] || fail "no OpenAI panel after the switch: '$(control $ID_PAGE 9)'"
[ "$(control $ID_HINT 9)" = "Chép khoá (dòng bắt đầu bằng sk-) rồi dán vào ô dưới:" ] || fail "OpenAI paste hint"
[ -z "$(control $ID_EDIT 9)" ] || fail "the field kept '$(control $ID_EDIT 9)' across the switch"
check_layout openai
shoot openai

sim /_sim/script '[{"endpoint": "chat", "status": 401, "json": {"error": {"message": "Incorrect API key", "type": "invalid_request_error", "code": "invalid_api_key"}}}]'
type_key "$OPENAI_KEY"
timeout 10 xdotool key Return  # Enter twice quickly: one check
desktop_wait_log 30 "Kiem tra khoa openai: invalid" || fail "no invalid check line"
sleep 1
[ "$(desktop_log | grep -c "Kiem tra khoa openai")" -eq 1 ] || fail "Enter twice started $(desktop_log | grep -c "Kiem tra khoa openai") checks"
wait_status 5 "Khoá không đúng. Chép lại nguyên dòng bắt đầu bằng sk-" || fail "invalid text '$(status_text)'"
shoot openai-invalid
[ "$(pixels_like $ID_STATUS '#D64545')" -gt 20 ] || fail "the invalid text is not red on the screen"
[ "$(control $ID_BILLING 2)" = 0 ] || fail "billing button after an invalid key"

sim /_sim/script '[{"endpoint": "chat", "status": 429, "json": {"error": {"message": "You exceeded your current quota", "type": "insufficient_quota", "code": "insufficient_quota"}}}]'
timeout 10 xdotool key End; timeout 20 xdotool key --repeat 80 --delay 5 BackSpace
type_key "$OPENAI_KEY"
desktop_wait_log 30 "Kiem tra khoa openai: no_quota" || fail "no no_quota check line"
wait_status 5 "Khoá đúng nhưng tài khoản OpenAI chưa có tiền. Nạp tối thiểu \$5 ở mục Billing. (Gói ChatGPT không tính vào đây.)" ||
  fail "no_quota text '$(status_text)'"
read_controls
[ "$(control $ID_BILLING 2)" = 1 ] || fail "no billing button for an OpenAI key without credit"
[ "$(control $ID_BILLING 9)" = "Mở trang nạp tiền ↗" ] || fail "billing label '$(control $ID_BILLING 9)'"
check_layout openai-no-quota
shoot openai-no-quota
[ "$(pixels_like $ID_BILLING '#168A8C')" -gt 500 ] || fail "the billing button is not teal on the screen"

# A service that never answers: the check ends at the time limit with "network".
sim /_sim/script '[{"endpoint": "chat", "status": 200, "delay_ms": 20000, "json": {}}]'
timeout 10 xdotool key End; timeout 20 xdotool key --repeat 80 --delay 5 BackSpace
checking_from=$SECONDS
type_key "$OPENAI_KEY"
sleep 0.5
read_controls
[ "$(control $ID_CHECK 9)" = "Đang kiểm tra…" ] || fail "check button during the check: '$(control $ID_CHECK 9)'"
[ "$(control $ID_CHECK 3)" = 0 ] || fail "the check button is enabled during the check"
[ "$(control $ID_GEMINI 3)" = 0 ] || fail "the radio buttons are enabled during the check"
[ "$(control $ID_BILLING 2)" = 0 ] || fail "the billing button stays during the next check"
desktop_wait_log 30 "Kiem tra khoa openai: network" || fail "no network line for a silent service"
[ $((SECONDS - checking_from)) -le 15 ] || fail "the silent check took $((SECONDS - checking_from)) s with a 3 s limit"
wait_status 5 "Không kết nối được, kiểm tra mạng rồi thử lại" || fail "network text '$(status_text)'"
read_controls
[ "$(control $ID_CHECK 9)" = "Kiểm tra & Lưu" ] || fail "check button after the check: '$(control $ID_CHECK 9)'"

# Escape during a check closes the window at once; the check's result is dropped unseen.
sim /_sim/script '[{"endpoint": "chat", "status": 200, "delay_ms": 2000}]'
timeout 10 xdotool key End; timeout 20 xdotool key --repeat 80 --delay 5 BackSpace
checks_before=$(desktop_log | grep -c "Kiem tra khoa openai")
type_key "$OPENAI_KEY"
sleep 0.3
timeout 10 xdotool key Escape
end=$((SECONDS + 10))
until window_gone || [ $SECONDS -ge $end ]; do sleep 0.2; done
window_gone || fail "Escape did not close the window"
sleep 3
[ "$(desktop_log | grep -c "Kiem tra khoa openai")" -eq "$checks_before" ] || fail "a check closed by Escape still reported its result"
desktop_log | grep -q "Da luu khoa openai" && fail "a check closed by Escape stored its key"
[ -e "$DESKTOP_DATA/openai-key.bin" ] && fail "a rejected key was stored"
grep -qF "$OPENAI_KEY" "$DESKTOP_DATA/vozari.log" && fail "the OpenAI key reached the log"
vozari_stop

# ---- 3. the test mode: the text shown for every status, nothing stored ----
check_mode() {  # status expected-text
  desktop_fresh_data
  vozari_start --test-key-check "$1"
  desktop_wait_log 30 "TEST man dan khoa: ket qua=" || { fail "--test-key-check $1 logged no result"; vozari_stop; return; }
  local line expected
  line=$(desktop_log | grep -o "TEST man dan khoa: ket qua=.*")
  expected="TEST man dan khoa: ket qua=$1, thong bao='$2'"
  [ "$line" = "$expected" ] || fail "--test-key-check $1: '$line', not '$expected'"
  [ -e "$DESKTOP_DATA/gemini-key.bin" ] && fail "--test-key-check $1 stored a key"
  vozari_stop
}
check_mode ok "$OK_TEXT"
check_mode ok_limited "✓ Khoá dùng được (Google đang giới hạn lượt, lát nữa sẽ nói được)"
check_mode invalid "Khoá Google không đúng. Chép lại nguyên dòng khoá trong AI Studio"
check_mode no_quota "Đã dùng hết lượt miễn phí hôm nay/ phút này, thử lại sau"
check_mode network "Không kết nối được, kiểm tra mạng rồi thử lại"
check_mode other "Google đang báo lỗi, thử lại sau ít phút"

if [ $fails -ne 0 ]; then
  echo "---- controls"; cat "$work/controls.txt"; echo "---- first log"; cat "$work/first.log" 2>/dev/null
  echo "---- log"; desktop_log; echo "---- helper"; cat "$work/helper.err"
fi
[ $fails -eq 0 ] && echo "all checks passed"
exit $fails
