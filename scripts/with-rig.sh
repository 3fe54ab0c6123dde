#!/usr/bin/env bash
# Runs a command inside a Windows test rig: a virtual X display, a Wine prefix of its own (a
# copy of the prepared template), one persistent wineserver, Wine's helper processes started
# with no inherited streams, and PulseAudio with a FIFO-fed virtual microphone. Everything it
# starts is stopped by process id when the command ends, whatever happened.
#
# Rigs nest: ctest runs inside one (the Windows tests that share it), and each test that needs
# the desktop to itself runs its command in a rig of its own (tests/CMakeLists.txt). A nested
# rig copies the template, never the enclosing rig's prefix, and lives in the enclosing rig's
# folder, whose end also stops whatever a nested rig killed by a time-out left running.
#
# Exported to the command: DISPLAY, WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES, VOZARI_WINE64,
# VOZARI_WINESERVER, PULSE_SERVER, VOZARI_MIC_FIFO, VOZARI_RIG_DIR, VOZARI_PREFIX_TEMPLATE (the
# prepared prefix the rig's own is a copy of; nothing runs in it).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/wine-env.sh"
TEMPLATE="${VOZARI_PREFIX_TEMPLATE:-$WINEPREFIX}"
export VOZARI_PREFIX_TEMPLATE="$TEMPLATE"
# Made again when the script that prepares it has changed (its ready marker says which version).
WINEPREFIX="$TEMPLATE" "$here/wineprefix.sh"

parent="${VOZARI_RIG_DIR:+$VOZARI_RIG_DIR/rigs}"
[ -n "$parent" ] && mkdir -p "$parent"
RIG_DIR="$(mktemp -d "${parent:-${TMPDIR:-/tmp}}/vozari-rig.XXXXXX")"
export VOZARI_RIG_DIR="$RIG_DIR"
PIDS=()
say() { printf 'rig: %s\n' "$*" >&2; }

# Each process the rig starts, as "PID START-TIME" in $RIG_DIR/pids: the start time tells a
# process from a later one that was given the same id.
start_time() {  # pid: its start time, its state
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -r -a stat <<<"${stat##*) }"
  echo "${stat[19]} ${stat[0]}"
}
started() {
  PIDS+=("$1")
  local t
  t=$(start_time "$1") && echo "$1 ${t% *}" >>"$RIG_DIR/pids"
}
alive() {  # pid start-time: still that process, and not a zombie
  local t
  t=$(start_time "$1") && [ "${t% *}" = "$2" ] && [ "${t#* }" != Z ]
}

# stop_rig FOLDER: ends every Wine process of the rig's prefix, then the processes it listed.
stop_rig() {
  local dir=$1 pid start
  [ -d "$dir/prefix" ] && WINEPREFIX="$dir/prefix" timeout 10 "$VOZARI_WINESERVER" -k >/dev/null 2>&1
  [ -f "$dir/pids" ] || return 0
  while read -r pid start; do
    alive "$pid" "$start" && kill "$pid" 2>/dev/null
  done < <(tac "$dir/pids")
  while read -r pid start; do
    for _ in $(seq 1 50); do alive "$pid" "$start" || break; sleep 0.1; done
    alive "$pid" "$start" && kill -9 "$pid" 2>/dev/null
  done <"$dir/pids"
}

stop_all() {
  local rc=$? dir
  # Nested rigs that did not stop themselves (a test ended by ctest's time-out).
  for dir in "$RIG_DIR"/rigs/*/; do
    [ -d "$dir" ] && stop_rig "${dir%/}"
  done
  stop_rig "$RIG_DIR"
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$RIG_DIR"
  exit $rc
}
trap stop_all EXIT
trap 'exit 130' INT TERM

wait_for() {  # seconds, command...
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

# 1. The display: Xvfb picks a free display number and writes it to fd 3.
exec 3>"$RIG_DIR/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp </dev/null >"$RIG_DIR/xvfb.log" 2>&1 &
started $!
exec 3>&-
wait_for 15 test -s "$RIG_DIR/display" || { say "Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -1 "$RIG_DIR/display")"
wait_for 15 xdpyinfo || { say "display $DISPLAY not answering"; exit 1; }

# 2. A prefix of this rig's own, so parallel rigs never share a wineserver. Wine's own programs
# and libraries (690 of its 700 MB) are hard links to the template's: Wine writes none of them
# while the prefix's update stamp is its wine.inf's time (otherwise it would update them in place,
# and the rig copies everything). The registry, the settings and the users' folders are copies.
copy_prefix() {  # template, copy
  local inf stamp
  inf=$(dirname "$(dirname "$VOZARI_WINE64")")/../share/wine/wine.inf
  [ -f "$inf" ] || inf=/usr/share/wine/wine.inf
  stamp=$(tr -d '\r\n' <"$1/.update-timestamp" 2>/dev/null)
  if [ "$stamp" != disable ] && [ "$stamp" != "$(stat -c %Y "$inf" 2>/dev/null)" ]; then
    cp -a "$1" "$2"
    return
  fi
  local binaries=(-iname '*.dll' -o -iname '*.exe' -o -iname '*.sys' -o -iname '*.drv'
    -o -iname '*.ocx' -o -iname '*.cpl' -o -iname '*.acm' -o -iname '*.tlb' -o -iname '*.nls'
    -o -iname '*.ds')
  mkdir "$2" && (cd "$1" &&
    find . ! \( -type f \( "${binaries[@]}" \) \) -print0 | tar --null --no-recursion -T - -cf - |
      tar -C "$2" -xf - &&
    find . -type f \( "${binaries[@]}" \) -print0 | xargs -0 -r cp -l --parents -t "$2")
}
export WINEPREFIX="$RIG_DIR/prefix"
# Copied under a shared hold of the template's lock: a run of another checkout that remakes the
# template (another version of it) takes the lock alone and waits for the copies in progress.
exec 8>"$TEMPLATE.lock"
flock -s -w 600 8 || { say "the prefix $TEMPLATE stayed locked"; exit 1; }
copy_prefix "$TEMPLATE" "$WINEPREFIX" || { say "could not copy the prefix $TEMPLATE"; exit 1; }
exec 8>&-
"$VOZARI_WINESERVER" -f -p </dev/null >/dev/null 2>&1 &
started $!
# Wine's helpers (services, plugplay, winedevice...) start now, holding no pipe of ours.
timeout 60 "$VOZARI_WINE64" wineboot </dev/null >/dev/null 2>&1 || say "wineboot returned $?"

# 3. PulseAudio with a virtual microphone read from a FIFO (the module makes the FIFO itself).
unset PULSE_SERVER VOZARI_MIC_FIFO  # an enclosing rig's are not this one's
if command -v pulseaudio >/dev/null; then
  export VOZARI_MIC_FIFO="$RIG_DIR/mic.fifo"
  mkdir -p "$RIG_DIR/pulse"
  cat >"$RIG_DIR/pulse.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$RIG_DIR/pulse.sock
load-module module-null-sink sink_name=speakers
load-module module-pipe-source source_name=mic file=$VOZARI_MIC_FIFO format=s16le rate=16000 channels=1
set-default-source mic
set-default-sink speakers
PA
  XDG_RUNTIME_DIR="$RIG_DIR/pulse" PULSE_RUNTIME_PATH="$RIG_DIR/pulse" \
  PULSE_STATE_PATH="$RIG_DIR/pulse" HOME="$RIG_DIR/pulse" \
    pulseaudio -n -F "$RIG_DIR/pulse.pa" --exit-idle-time=-1 --disallow-exit --daemonize=no \
      --use-pid-file=no --log-target=file:"$RIG_DIR/pulse.log" </dev/null >/dev/null 2>&1 &
  started $!
  export PULSE_SERVER="unix:$RIG_DIR/pulse.sock"
  wait_for 15 pactl info || say "PulseAudio did not answer (see the tests that need a microphone)"
fi

"$@"
