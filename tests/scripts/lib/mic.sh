# A virtual microphone for the capture tests: a PulseAudio server of the test's own (its own
# socket, home and runtime folder under the test's scratch folder) with a FIFO source as the
# default input, and a feeder that writes a spoken Vietnamese clip into the FIFO at real-time
# pace. Sourced by the capture scripts; every process is stopped by its id, every wait bounded.

MIC_PIDS=()
MIC_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

mic_fail() { echo "FAIL: $*" >&2; exit 1; }

# wait_for SECONDS TEST-EXPRESSION...
mic_wait_for() {
    local limit=$1; shift
    local end=$((SECONDS + limit))
    until "$@"; do
        [ "$SECONDS" -ge "$end" ] && return 1
        sleep 0.05
    done
}

mic_stop_all() {
    local pid
    for pid in "${MIC_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${MIC_PIDS[@]}"; do
        local end=$((SECONDS + 5))
        while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do sleep 0.05; done
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    MIC_PIDS=()
}

# mic_make_clip DIR TEXT: DIR/speech.raw (s16le, 16 kHz, mono) spoken by espeak-ng.
mic_make_clip() {
    local dir=$1 text=$2
    for tool in espeak-ng sox python3 pulseaudio; do
        command -v "$tool" >/dev/null || mic_fail "$tool is not installed"
    done
    timeout 30 espeak-ng -v vi "$text" -w "$dir/spoken.wav" || mic_fail "espeak-ng failed"
    timeout 30 sox "$dir/spoken.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$dir/speech.raw" ||
        mic_fail "sox failed"
}

# mic_start_server DIR: starts PulseAudio; exports MIC_SOCKET and MIC_FIFO.
mic_start_server() {
    local dir=$1
    MIC_SOCKET=$dir/pulse/native
    MIC_FIFO=$dir/mic.fifo
    mkdir -p "$dir/pulse" "$dir/pulse-home"
    rm -f "$MIC_FIFO" "$MIC_SOCKET"  # the source module creates its FIFO itself
    cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$MIC_SOCKET
load-module module-null-sink sink_name=quiet
load-module module-pipe-source source_name=mic file=$MIC_FIFO format=s16le rate=16000 channels=1
set-default-source mic
PA
    HOME=$dir/pulse-home XDG_RUNTIME_DIR=$dir/pulse XDG_CONFIG_HOME=$dir/pulse-home \
        pulseaudio -n -F "$dir/server.pa" --exit-idle-time=-1 --disallow-exit --daemonize=no \
        --use-pid-file=no --log-target=file:"$dir/pulseaudio.log" </dev/null >/dev/null 2>&1 &
    MIC_PIDS+=($!)
    mic_wait_for 15 test -S "$MIC_SOCKET" -a -p "$MIC_FIFO" ||
        { cat "$dir/pulseaudio.log" >&2; mic_fail "PulseAudio did not come up"; }
    export MIC_SOCKET MIC_FIFO
}

# mic_feed DIR LEAD LIMIT: starts the feeder (feed_mic.py): silence until DIR/go exists, then
# LEAD seconds of silence, the clip and silence until stopped (at most LIMIT seconds). The feed
# must outlast the capture: Debian's PortAudio (ALSA host API) does not return from stopping a
# stream whose source has gone dry.
mic_feed() {
    local dir=$1 lead=$2 limit=$3
    rm -f "$dir/go"
    python3 "$MIC_LIB/feed_mic.py" "$MIC_FIFO" "$dir/speech.raw" "$lead" "$limit" "$dir/go" \
        </dev/null >"$dir/feeder.log" 2>&1 &
    MIC_PIDS+=($!)
}

# mic_take DIR NAME LEAD COMMAND...: feeds silence, runs COMMAND (a capture that prints a line
# "audio" once its first block has arrived) and, from that moment, the clip after LEAD seconds,
# so that the clip is not spoken before the capture really listens. Output goes to DIR/NAME.out
# and DIR/NAME.err. COMMAND must bound its own run time (timeout). Returns COMMAND's status.
mic_take() {
    local dir=$1 name=$2 lead=$3; shift 3
    mic_feed "$dir" "$lead" 120
    "$@" </dev/null >"$dir/$name.out" 2>"$dir/$name.err" &
    local pid=$!
    _mic_ready() { grep -q '^audio' "$dir/$name.out" || ! kill -0 "$pid" 2>/dev/null; }
    mic_wait_for 60 _mic_ready
    touch "$dir/go"
    wait "$pid"
}
