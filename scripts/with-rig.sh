#!/usr/bin/env bash
# Runs a command inside the Windows test rig: a virtual X display, a Wine prefix of its own (a
# copy of the prepared template), one persistent wineserver, Wine's helper processes started
# with no inherited streams, and PulseAudio with a FIFO-fed virtual microphone. Everything it
# starts is stopped by process id when the command ends, whatever happened.
#
# Exported to the command: DISPLAY, WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES, VOZARI_WINE64,
# VOZARI_WINESERVER, PULSE_SERVER, VOZARI_MIC_FIFO, VOZARI_RIG_DIR, VOZARI_PREFIX_TEMPLATE (the
# prepared prefix the rig's own is a copy of; nothing runs in it).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/wine-env.sh"
TEMPLATE="$WINEPREFIX"
export VOZARI_PREFIX_TEMPLATE="$TEMPLATE"
# Made again when the script that prepares it has changed (its ready marker says which version).
"$here/wineprefix.sh"

RIG_DIR="$(mktemp -d "${TMPDIR:-/tmp}/vozari-rig.XXXXXX")"
export VOZARI_RIG_DIR="$RIG_DIR"
PIDS=()
say() { printf 'rig: %s\n' "$*" >&2; }

stop_all() {
  local rc=$?
  # wineserver -k ends every Wine process of this prefix (tests that outlived their runner).
  [ -n "${WINEPREFIX:-}" ] && timeout 10 "$VOZARI_WINESERVER" -k >/dev/null 2>&1
  local i
  for ((i=${#PIDS[@]}-1; i>=0; i--)); do kill "${PIDS[$i]}" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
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
PIDS+=($!)
exec 3>&-
wait_for 15 test -s "$RIG_DIR/display" || { say "Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -1 "$RIG_DIR/display")"
wait_for 15 xdpyinfo || { say "display $DISPLAY not answering"; exit 1; }

# 2. A prefix of this run's own, so parallel rigs never share a wineserver.
export WINEPREFIX="$RIG_DIR/prefix"
cp -a "$TEMPLATE" "$WINEPREFIX"
"$VOZARI_WINESERVER" -f -p </dev/null >/dev/null 2>&1 &
PIDS+=($!)
# Wine's helpers (services, plugplay, winedevice...) start now, holding no pipe of ours.
timeout 60 "$VOZARI_WINE64" wineboot </dev/null >/dev/null 2>&1 || say "wineboot returned $?"

# 3. PulseAudio with a virtual microphone read from a FIFO (the module makes the FIFO itself).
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
  PIDS+=($!)
  export PULSE_SERVER="unix:$RIG_DIR/pulse.sock"
  wait_for 15 pactl info || say "PulseAudio did not answer (see the tests that need a microphone)"
fi

"$@"
