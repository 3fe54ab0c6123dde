#!/bin/bash
# Records a spoken clip from a virtual microphone through the real PortAudio (its ALSA host API,
# which reaches PulseAudio through ALSA's pulse plugin) and compares it with the clip; then
# checks that a missing microphone is reported as MicError with the driver's text.
# Arguments: build folder, source folder.
set -u
build=$1 src=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/mic.sh"
capture=$build/kalvoora-capture
[ -x "$capture" ] || mic_fail "$capture is missing"

# Under the thread sanitizer, only the system's uninstrumented sound libraries are excused.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$here/lib/tsan-sound.supp"

work=$(mktemp -d /tmp/vozari-capture.XXXXXX)
trap 'mic_stop_all; rm -rf "$work"' EXIT

# ALSA configuration of the test's own: the default device is PulseAudio; the pulse plugin finds
# the server through PULSE_SERVER. ALSA reads ~/.asoundrc, so the capture gets its own home.
mkdir -p "$work/home"
cat >"$work/home/.asoundrc" <<'ALSA'
pcm.!default { type pulse }
ctl.!default { type pulse }
ALSA

mic_make_clip "$work" "Xin chào, hôm nay trời đẹp quá. Tôi đang thử ghi âm tiếng Việt."
mic_start_server "$work"
clip_seconds=$(python3 -c "import os,sys; print(os.path.getsize(sys.argv[1]) / 32000)" "$work/speech.raw")

mic_take "$work" capture 1.0 env HOME="$work/home" PULSE_SERVER="unix:$MIC_SOCKET" \
    timeout 60 "$capture" "$(python3 -c "print($clip_seconds + 2.0)")" "$work/captured.wav" --wav --warm-up-race
status=$?
cat "$work/capture.out"
[ "$status" -eq 0 ] || { grep -v '^ALSA lib\|^Cannot connect\|^jack\|^Jack' "$work/capture.err" >&2; mic_fail "capture exited with $status"; }
timeout 120 python3 "$here/lib/compare_capture.py" "$work/speech.raw" "$work/captured.wav" || mic_fail "captured audio differs from the clip"

# No microphone: the pulse plugin cannot reach a server, and there is no other input device.
HOME=$work/home PULSE_SERVER=unix:$work/nowhere timeout 60 "$capture" 1 "$work/none.raw" \
    >"$work/none.out" 2>"$work/none.err"
status=$?
[ "$status" -eq 3 ] || mic_fail "without a microphone the capture exited with $status, not 3"
grep '^MicError: ' "$work/none.err" || mic_fail "no MicError line"
grep -q '^MicError: .*PaErrorCode -[0-9]' "$work/none.err" || mic_fail "MicError does not carry the driver's text"
[ ! -e "$work/none.raw" ] || mic_fail "a file was written without a microphone"
echo "PASS"
