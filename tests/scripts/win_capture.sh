#!/bin/bash
# The Windows build records a spoken clip from a virtual microphone under Wine (PortAudio's MME
# host API over Wine's PulseAudio driver) and the capture is compared with the clip; then a
# missing microphone must give MicError with the driver's text. Runs inside the test rig
# (VOZARI_WINE64, WINEPREFIX); uses a PulseAudio server of its own.
# Arguments: build folder, source folder.
set -u
build=$1 src=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/mic.sh"
capture=$build/kalvoora-capture.exe
[ -f "$capture" ] || mic_fail "$capture is missing"
[ -n "${VOZARI_WINE64:-}" ] && [ -n "${WINEPREFIX:-}" ] || mic_fail "run inside scripts/with-rig.sh"

work=$(mktemp -d /tmp/vozari-wincapture.XXXXXX)
trap 'mic_stop_all; rm -rf "$work"' EXIT

# Runs the capture program under Wine, output to files (a Wine program's helpers may hold a pipe).
run_capture() {  # pulse-server seconds output-file [--wav]
    local server=$1 seconds=$2 output=$3; shift 3
    PULSE_SERVER=$server timeout 90 "$VOZARI_WINE64" "$capture" "$seconds" "Z:$output" "$@" </dev/null
}

mic_make_clip "$work" "Một hai ba, đây là bản ghi thử của chương trình đọc chính tả."
mic_start_server "$work"
clip_seconds=$(python3 -c "import os,sys; print(os.path.getsize(sys.argv[1]) / 32000)" "$work/speech.raw")

mic_take "$work" take 1.0 run_capture "unix:$MIC_SOCKET" "$(python3 -c "print($clip_seconds + 2.0)")" \
    "$work/captured.wav" --wav --warm-up-race
status=$?
cat "$work/take.out"
[ "$status" -eq 0 ] || { cat "$work/take.err" >&2; mic_fail "capture exited with $status"; }
timeout 120 python3 "$here/lib/compare_capture.py" "$work/speech.raw" "$work/captured.wav" ||
    mic_fail "captured audio differs from the clip"

# No microphone: Wine's audio driver reaches no server, so there is no input device.
run_capture "unix:$work/nowhere" 1 "$work/none.raw" >"$work/none.out" 2>"$work/none.err"
status=$?
[ "$status" -eq 3 ] || { cat "$work/none.err" >&2; mic_fail "without a microphone the capture exited with $status, not 3"; }
grep '^MicError: ' "$work/none.err" | tr -d '\r' || mic_fail "no MicError line"
grep -q '^MicError: .*PaErrorCode -[0-9]' "$work/none.err" || mic_fail "MicError does not carry the driver's text"
[ ! -e "$work/none.raw" ] || mic_fail "a file was written without a microphone"
echo "PASS"
