# Sourced by the scripts that run Vozari.exe on the rig's virtual display. Uses $work (the
# script's scratch folder) and the rig's Wine. Every program started here is stopped by its
# process id in desktop_cleanup; every wait is bounded.
declare -A DESKTOP_PIDS=()
DESKTOP_STATUS=""
# The program's data folder under the rig prefix's own profile (APPDATA).
DESKTOP_DATA="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Vozari"

desktop_winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

# The program as users download it: the zip of the package target, unpacked into $work. Sets
# DESKTOP_APP (the unpacked folder) and DESKTOP_EXE; the tests run that, never the build's copy.
desktop_unpack() {
  local zip
  zip=$(ls -t "$build"/Vozari-*-win64.zip 2>/dev/null | head -1)  # the newest
  [ -n "$zip" ] || { echo "FAIL: no package in $build: cmake --build --preset windows --target package"; exit 1; }
  mkdir -p "$work/download"
  python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
    "$zip" "$work/download" || { echo "FAIL: could not unpack $zip"; exit 1; }
  DESKTOP_APP=$work/download/$(basename "$zip" .zip)
  DESKTOP_EXE=$DESKTOP_APP/Vozari.exe
  [ -f "$DESKTOP_EXE" ] || { echo "FAIL: the package holds no $(basename "$zip" .zip)/Vozari.exe"; exit 1; }
}

# A data folder with nothing in it (in the prefix of the test's own rig, which no other test uses).
desktop_fresh_data() {
  rm -rf "$DESKTOP_DATA"
  mkdir -p "$DESKTOP_DATA"
}

desktop_save_key() {  # provider key
  timeout 60 "$VOZARI_WINE64" "$build/winhelper.exe" save-key \
    "$(desktop_winpath "$DESKTOP_DATA/$1-key.bin")" "$2" </dev/null >"$work/save-key.out" 2>&1
}

# desktop_start NAME PROGRAM ARGS...: runs a Wine program in the background, its output in
# $work/NAME.out and .err (never a pipe: Wine's helpers would hold it open).
desktop_start() {
  local name=$1; shift
  "$VOZARI_WINE64" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err" &
  DESKTOP_PIDS[$name]=$!
}

# Whether it still runs (a child that has ended but is not reaped yet is a zombie).
desktop_alive() {
  local stat
  stat=$(ps -o stat= -p "${DESKTOP_PIDS[$1]}" 2>/dev/null)
  [ -n "$stat" ] && [ "${stat#Z}" = "$stat" ]
}

# desktop_wait_exit NAME SECONDS: waits for the end; its status in DESKTOP_STATUS.
desktop_wait_exit() {
  local end=$((SECONDS + $2))
  while desktop_alive "$1"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
  wait "${DESKTOP_PIDS[$1]}"
  DESKTOP_STATUS=$?
  unset "DESKTOP_PIDS[$1]"
}

desktop_log() { tr -d '\r' 2>/dev/null <"$DESKTOP_DATA/vozari.log"; }

desktop_wait_log() {  # seconds extended-regex
  local end=$((SECONDS + $1))
  until desktop_log | grep -qE "$2"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

desktop_wait_count() {  # seconds extended-regex count
  local end=$((SECONDS + $1))
  until [ "$(desktop_log | grep -cE "$2")" -ge "$3" ]; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

# Gives the X keyboard focus to the first window whose title matches; it may not be mapped yet.
desktop_focus() {
  local end=$((SECONDS + 30))
  until timeout 10 xdotool search --name "$1" windowfocus --sync >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}

# The hotkey as a person presses it: modifiers first, then the key. (In one xdotool call the
# three go down so close together that Wine can now and then see the space before the
# modifiers, and the space then reaches the focused window.)
desktop_hotkey_down() {
  xdotool keydown ctrl shift
  sleep 0.1
  xdotool keydown space
}
desktop_hotkey_up() {
  xdotool keyup space
  sleep 0.05
  xdotool keyup shift ctrl
}
desktop_hotkey_tap() {
  desktop_hotkey_down
  sleep 0.05
  desktop_hotkey_up
}

# The work area and the monitor's pixels per inch, as a Wine program sees them:
# DESKTOP_AREA="LEFT TOP RIGHT BOTTOM", DESKTOP_DPI.
desktop_screen_info() {
  local info
  info=$(timeout 60 "$VOZARI_WINE64" "$build/winhelper.exe" screen-info </dev/null 2>>"$work/screen-info.err") ||
    return 1
  read -r -a info <<<"${info//$'\r'/}"
  [ ${#info[@]} -eq 5 ] || return 1
  DESKTOP_AREA="${info[*]:0:4}"
  DESKTOP_DPI=${info[4]}
}

# desktop_pill_wait NAME STATE SCALE SECONDS: screenshots of the whole screen until the pill
# reads as STATE at SCALE in DESKTOP_AREA (lib/pill.py), for SECONDS at most. The last one is
# kept as $build/artifacts/NAME.png, what the reader said in $work/NAME.pill.
desktop_pill_wait() {
  local name=$1 state=$2 scale=$3 end
  end=$(desktop_deadline "$4")
  local shot="$build/artifacts/$name.png"
  mkdir -p "$build/artifacts"
  while :; do
    if timeout 20 import -window root "$shot" 2>"$work/$name.import" &&
      timeout 30 python3 "$(dirname "${BASH_SOURCE[0]}")/pill.py" "$shot" "$state" "$scale" \
        $DESKTOP_AREA >"$work/$name.pill" 2>&1; then
      return 0
    fi
    [ "$(desktop_deadline 0)" -ge "$end" ] && return 1
    sleep 0.05
  done
}

# Milliseconds on the wall clock SECONDS (a decimal) from now.
desktop_deadline() {
  local now=${EPOCHREALTIME/./}
  python3 -c 'import sys; print(int(sys.argv[1]) // 1000 + int(float(sys.argv[2]) * 1000))' "$now" "$1"
}

# desktop_stop NAME...: ends programs started with desktop_start, by process id: asked first,
# killed after 5 s.
desktop_stop() {
  local name pid
  for name in "$@"; do kill "${DESKTOP_PIDS[$name]}" 2>/dev/null; done
  for name in "$@"; do
    pid=${DESKTOP_PIDS[$name]}
    for _ in $(seq 1 50); do desktop_alive "$name" || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    unset "DESKTOP_PIDS[$name]"
  done
}

desktop_cleanup() {
  timeout 10 xdotool keyup ctrl shift alt space Escape >/dev/null 2>&1
  desktop_stop "${!DESKTOP_PIDS[@]}"
  DESKTOP_PIDS=()
  rm -rf "$DESKTOP_DATA"
}

# desktop_own_prefix DIR DPI: from here on Wine runs in a copy of the prepared prefix in DIR, with
# DPI pixels per inch, and a wineserver of its own, on the rig's display. Wine reads the pixels
# per inch from its prefix's registry whenever a program starts: so that no other test of the
# run sees them, a scale of its own needs a prefix of its own. desktop_own_prefix_stop ends every
# Wine process of the copy, then its server.
DESKTOP_OWN_SERVER=""
desktop_own_prefix() {
  local dir=$1 dpi=$2 started=$EPOCHREALTIME
  # From the prepared template, in which nothing runs (the rig's own prefix is in use meanwhile).
  cp -a "${VOZARI_PREFIX_TEMPLATE:-$WINEPREFIX}" "$dir" || { echo "could not copy the prefix"; return 1; }
  python3 - "$dir/system.reg" "$dpi" <<'PY' || { echo "no pixels-per-inch value in the prefix"; return 1; }
import re, sys
path, dpi = sys.argv[1], int(sys.argv[2])
text = open(path, encoding="utf-8", errors="surrogateescape").read()
key = r"(\[System\\\\CurrentControlSet\\\\Hardware Profiles\\\\Current\\\\Software\\\\Fonts\][^\[]*?)" \
      r'"LogPixels"=dword:[0-9a-f]{8}'
changed, n = re.subn(key, r'\1"LogPixels"=dword:%08x' % dpi, text)
if n != 1:
    sys.exit(1)
open(path, "w", encoding="utf-8", errors="surrogateescape").write(changed)
PY
  export WINEPREFIX="$dir"
  DESKTOP_DATA="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Vozari"
  "$VOZARI_WINESERVER" -f -p </dev/null >/dev/null 2>&1 &
  DESKTOP_OWN_SERVER=$!
  timeout 60 "$VOZARI_WINE64" wineboot </dev/null >/dev/null 2>&1
  echo "a prefix of its own at $dpi pixels per inch in $(python3 -c 'import sys; print(round(float(sys.argv[2]) - float(sys.argv[1]), 1))' \
    "$started" "$EPOCHREALTIME") s"
}
desktop_own_prefix_stop() {
  [ -n "$DESKTOP_OWN_SERVER" ] || return 0
  timeout 10 "$VOZARI_WINESERVER" -k >/dev/null 2>&1
  kill "$DESKTOP_OWN_SERVER" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$DESKTOP_OWN_SERVER" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$DESKTOP_OWN_SERVER" 2>/dev/null
  wait "$DESKTOP_OWN_SERVER" 2>/dev/null
  DESKTOP_OWN_SERVER=""
}
