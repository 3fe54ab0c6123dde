# Sourced by the end-to-end scripts (win_e2e_*.sh), with mic.sh, apisim.sh and desktop.sh: the
# product as a user meets it. The downloaded zip is unpacked into the scenario's scratch folder
# and its Vozari.exe is started the way Windows starts it from the Run key: by its quoted path,
# from a working folder that is not its own (the system folder). The scenario drives it only
# with the keyboard (xdotool), the tray (clicks and menu keys) and the virtual microphone, and
# reads back what a user sees: Notepad's text, the clipboard, the pill's words, the files in the
# data folder. Every program is stopped by its process id (desktop_cleanup, mic_stop_all,
# stop_apisim); every wait is bounded.
#
# A scenario:
#   e2e_setup NAME                    scratch folder, fresh data folder, stand-in, unpacked zip
#   e2e_config '{...}'                config.json of the data folder
#   e2e_save_key gemini|openai        a DPAPI key file written in the prefix
#   e2e_script '[steps]'              answers of the stand-in (tools/apisim)
#   e2e_mic_speech | e2e_mic_zeros    what the microphone hears
#   e2e_start_app [ARGS]; e2e_notepad
#   e2e_hold SECONDS | e2e_tap_tap SECONDS | xdotool …
#   e2e_wait_notepad TEXT, e2e_wait_pill SECONDS TEXT, e2e_clip_unchanged, e2e_requests ENDPOINT,
#   e2e_request_records ENDPOINT
#   e2e_outcome                       prints the scenario's outcome and exits with it
#
# The key-window scenario (win_e2e_first_key.sh) starts without e2e_save_key: the stand-in's
# "models" endpoint takes any well-formed key unless e2e_script says otherwise.

_E2E_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$_E2E_LIB/mic.sh"
. "$_E2E_LIB/apisim.sh"
[ -n "${VOZARI_WINE64:-}" ] && [ -n "${WINEPREFIX:-}" ] || mic_fail "run inside scripts/with-rig.sh"
. "$_E2E_LIB/desktop.sh"

E2E_KEY_GEMINI="AIzaSyE2e-0123456789abcdefghijklmnopqr"
E2E_KEY_OPENAI="sk-e2e-0123456789abcdefghijklmnop"
E2E_FAILS=0
E2E_NAME=""
E2E_T0=$SECONDS

e2e_fail() { echo "FAIL: $*"; E2E_FAILS=$((E2E_FAILS + 1)); }
e2e_helper() { timeout 60 "$VOZARI_WINE64" "$build/winhelper.exe" "$@" </dev/null 2>>"$work/helper.err"; }

e2e_setup() {  # scenario name
  E2E_NAME=$1
  work=$(mktemp -d "/tmp/vozari-e2e-$1.XXXXXX")
  trap 'desktop_cleanup; mic_stop_all; rm -rf "$work"' EXIT
  desktop_fresh_data
  start_apisim "$build" "$work" || exit 1
  trap 'desktop_cleanup; mic_stop_all; stop_apisim; rm -rf "$work"' EXIT  # start_apisim set its own
  desktop_unpack
  E2E_APP=$DESKTOP_APP
  E2E_EXE=$DESKTOP_EXE
  # Where Windows runs a logon program from: not the program's own folder.
  E2E_CWD=$WINEPREFIX/drive_c/windows/system32
}

e2e_config() { printf '%s' "$1" >"$DESKTOP_DATA/config.json"; }

e2e_save_key() {  # provider
  local key=$E2E_KEY_GEMINI
  [ "$1" = openai ] && key=$E2E_KEY_OPENAI
  desktop_save_key "$1" "$key" || mic_fail "could not write the $1 key file"
}

# e2e_script '[{"endpoint": …}, …]': appended to the stand-in's answer queues.
e2e_script() { apisim_script "$1" || mic_fail "could not script the stand-in"; }

e2e_reset_sim() {
  python3 - "$apisim_port" <<'PY' || mic_fail "could not reset the stand-in"
import sys, urllib.request
urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/_sim/reset", b"{}"), timeout=10).read()
PY
}

# Gemini's answer with TEXT; in clean-up mode TEXT is the JSON the clean-up schema asks for.
e2e_gemini_answer() {
  python3 -c 'import json, sys; print(json.dumps({"endpoint": "generate", "status": 200, "json":
    {"candidates": [{"content": {"role": "model", "parts": [{"text": sys.argv[1]}]},
     "finishReason": "STOP"}]}}))' "$1"
}

# Both keys saved and Gemini chosen in the tray, with 2 s for Gemini before OpenAI is tried.
e2e_both_keys() {
  e2e_config '{"mode": "nguyen_van", "provider": "gemini", "provider_explicit": true,
    "fallback_after_seconds": 2, "stream_enabled": false, "first_success_done": true}'
  e2e_save_key gemini
  e2e_save_key openai
}
# Gemini's answer while it is overloaded, N times (more than its retries within any budget).
e2e_gemini_overloaded() {  # count
  e2e_repeat "$1" '{"endpoint": "generate", "status": 503, "json": {"error": {"code": 503,
    "message": "The model is overloaded.", "status": "UNAVAILABLE"}}}'
}

# STEP N times, comma-separated, for a list of answers.
e2e_repeat() {  # count step
  python3 -c 'import sys; print(",".join([sys.argv[2]] * int(sys.argv[1])))' "$1" "$2"
}

# How many requests the stand-in received for an endpoint, and how many had problems.
e2e_requests() {  # endpoint
  python3 - "$apisim_port" "$1" <<'PY'
import json, sys, urllib.request
seen = json.load(urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/_sim/requests", timeout=10))
print(sum(1 for r in seen if r.get("endpoint") == sys.argv[2]))
PY
}
# The stand-in's records of an endpoint, as one JSON list (what it saw of each request).
e2e_request_records() {  # endpoint
  python3 - "$apisim_port" "$1" <<'PY'
import json, sys, urllib.request
seen = json.load(urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/_sim/requests", timeout=10))
print(json.dumps([r for r in seen if r.get("endpoint") == sys.argv[2]], ensure_ascii=False))
PY
}
e2e_request_problems() {
  python3 - "$apisim_port" <<'PY'
import json, sys, urllib.request
seen = json.load(urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/_sim/requests", timeout=10))
for r in seen:
    for p in r.get("problems", []):
        print(r.get("endpoint"), p)
PY
}

# A phrase spoken over and over with pauses, so that any stretch of a recording holds speech.
# The phrase again and again for about 100 s: the longest scenarios dictate for over a minute.
e2e_mic_speech() {
  mic_make_clip "$work" "Xin chào, hôm nay trời đẹp quá."
  python3 - "$work/speech.raw" <<'PY'
import sys
clip = open(sys.argv[1], "rb").read()
open(sys.argv[1], "wb").write((clip + b"\0" * 6400) * 40)
PY
  mic_start_server "$work"
  mic_feed "$work" 0.0 280
  touch "$work/go"
}

# A microphone that is there and delivers nothing but zeros (a blocked one).
e2e_mic_zeros() {
  head -c 32000 /dev/zero >"$work/speech.raw"
  mic_start_server "$work"
  mic_feed "$work" 0.0 280
  touch "$work/go"
}

# The unpacked program, started by its quoted path from the system folder, as the Run key's
# command starts it. Output to files, never a pipe.
e2e_start_app() {  # [name] args...
  local name=vozari
  [ $# -gt 0 ] && [ "${1#--}" = "$1" ] && { name=$1; shift; }
  (cd "$E2E_CWD" && exec env PULSE_SERVER="${MIC_SOCKET:+unix:$MIC_SOCKET}" \
    VOZARI_GEMINI_BASE_URL="http://127.0.0.1:$apisim_port" \
    VOZARI_OPENAI_BASE_URL="http://127.0.0.1:$apisim_port/v1" \
    "$VOZARI_WINE64" "$(desktop_winpath "$E2E_EXE")" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err") &
  DESKTOP_PIDS[$name]=$!
}

e2e_wait_started() {
  desktop_wait_log 60 "Vozari da chay" || mic_fail "Vozari.exe did not start: $(tail -3 "$work/vozari.err" 2>/dev/null)"
}

# The usual start of a scenario: the program running, Notepad focused, the pill watched.
e2e_ready() {
  e2e_start_app --exit-after 150
  e2e_wait_started
  e2e_notepad
  e2e_pill_watch 120
}

# Notepad, focused: the target of every paste, and the window that lets Wine see the hotkey.
e2e_notepad() {
  # Away from the top-left corner, where Wine's stand-alone notification area sits: the tray
  # icon must stay visible and clickable.
  local name value
  for value in iWindowPosX:200 iWindowPosY:150 iWindowPosDX:640 iWindowPosDY:400; do
    name=${value%%:*}
    timeout 30 "$VOZARI_WINE64" reg add 'HKCU\Software\Microsoft\Notepad' /v "$name" /t REG_DWORD \
      /d "${value#*:}" /f </dev/null >>"$work/reg.out" 2>&1
  done
  desktop_start notepad notepad.exe
  desktop_focus "Notepad" || mic_fail "Notepad did not take the focus"
}
e2e_notepad_text() { e2e_helper window-text Notepad; }
e2e_wait_notepad() {  # expected text [seconds]
  local end=$((SECONDS + ${2:-30}))
  until [ "$(e2e_notepad_text)" = "$1" ]; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}

# What the user had copied: text with diacritics and a format of another program's own. After
# a dictation the clipboard must hold exactly that again, byte for byte.
e2e_clip_fill() {
  printf 'Bản sao của tôi — đừng mất nhé' >"$work/before.txt"
  e2e_helper clip-put "$(desktop_winpath "$work/before.txt")" || mic_fail "could not fill the clipboard"
  e2e_helper clip-get >"$work/clip-before.txt" || mic_fail "could not read the clipboard"
}
e2e_clip_unchanged() {  # when it changed, prints what it held before and holds now
  local status=0
  e2e_helper clip-get >"$work/clip-after.txt" || status=$?
  cmp -s "$work/clip-before.txt" "$work/clip-after.txt" && return 0
  echo "clipboard before: '$(tr '\n' '|' <"$work/clip-before.txt")'; now: '$(tr '\n' '|' <"$work/clip-after.txt")'" \
    "(clip-get status $status)"
  return 1
}

# The pill's words, as a screen reader hears them: a watcher records each text it shows.
e2e_pill_watch() {  # seconds
  : >"$work/pill.txt"
  desktop_start pillwatch "$build/winhelper.exe" pill-texts "$1" "$(desktop_winpath "$work/pill.txt")"
}
e2e_pill_lines() { tr -d '\r' <"$work/pill.txt"; }
e2e_wait_pill() {  # seconds text
  local end=$((SECONDS + $1))
  until e2e_pill_lines | grep -qxF "$2"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

# The hotkey held while the microphone hears the phrase; tap-tap with SECONDS between.
e2e_hold() {
  desktop_hotkey_down
  sleep "$1"
  desktop_hotkey_up
}
e2e_tap_tap() {
  desktop_hotkey_tap
  sleep "$1"
  desktop_hotkey_tap
}

# Picks an item of the tray menu with the keyboard, as a user does after a right click on the
# icon: KEYS as winhelper menu-keys takes them (down ×N, right into a submenu, return).
e2e_tray_menu() {  # keys...
  local x y
  e2e_helper tray-icons | tr -d '\r' >"$work/icons"
  read -r x y _ < <(tail -1 "$work/icons")
  [ -n "${y:-}" ] || { e2e_fail "no tray icon"; return 1; }
  e2e_helper click "$x" "$y" right || { e2e_fail "the right click did not reach the display"; return 1; }
  e2e_helper menu-keys 10 "$@" >>"$work/helper.err" ||
    { e2e_fail "no tray menu to pick from (icons: $(tr '\n' ';' <"$work/icons"))"; return 1; }
}

# The tray menu's rows from the top, as the menu lists them; the menu opens with none selected,
# so the Nth row is N presses of Down away.
E2E_TRAY_ROWS=("Bắt đầu nói" "Chế độ" "Bộ nghe" "Ngôn ngữ" "Phím tắt" "Tự mở khi bật máy"
  "Dán lại lần trước" "Thử lại bản ghi vừa rồi" "Lịch sử" "Từ riêng…" "Đổi khoá…" "Cách dùng" "Thoát")
e2e_tray_row_keys() {  # row name: the keys that pick it, one per line
  local i
  for i in "${!E2E_TRAY_ROWS[@]}"; do
    if [ "${E2E_TRAY_ROWS[$i]}" = "$1" ]; then
      for _ in $(seq 0 "$i"); do echo down; done
      echo return
      return 0
    fi
  done
  echo "no tray menu row '$1'" >&2
  return 1
}
e2e_tray_pick() {  # row name: opens the tray menu and picks that row
  local keys
  keys=$(e2e_tray_row_keys "$1") || { e2e_fail "no tray menu row '$1'"; return 1; }
  # shellcheck disable=SC2086
  e2e_tray_menu $keys
}

e2e_wait_window() {  # title seconds
  local end=$((SECONDS + $2))
  until timeout 10 xdotool search --name "$1" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}
e2e_wait_file() {  # path seconds
  local end=$((SECONDS + $2))
  until [ -s "$1" ]; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}

# History lines without their time stamps: "label | text".
e2e_history() { tr -d '\r' <"$DESKTOP_DATA/history.txt" 2>/dev/null | sed 's/^[0-9-]* [0-9:]* | //'; }

e2e_outcome() {
  desktop_log | grep -qF -e "$E2E_KEY_GEMINI" -e "$E2E_KEY_OPENAI" && e2e_fail "a key reached the log"
  if [ "$E2E_FAILS" -ne 0 ]; then
    echo "---- log"; desktop_log
    echo "---- pill"; e2e_pill_lines 2>/dev/null
    echo "---- keyboard focus (foreground | focus | title)"; e2e_helper focus
    echo "---- helper"; cat "$work/helper.err" 2>/dev/null
    echo "scenario $E2E_NAME: FAILED ($E2E_FAILS checks, $((SECONDS - E2E_T0)) s)"
  else
    echo "scenario $E2E_NAME: passed ($((SECONDS - E2E_T0)) s)"
  fi
  exit "$E2E_FAILS"
}
