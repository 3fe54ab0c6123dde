#!/usr/bin/env bash
# kalvoora-eval's realtime_transcribe under Wine against the stand-in's realtime endpoint: a
# one-second WAV streamed at the microphone's pace, then finished. Arguments: build folder,
# source folder. Runs inside the rig (scripts/with-rig.sh).
set -uo pipefail
build="$1"
: "${VOZARI_WINE64:?run inside scripts/with-rig.sh}"
work="$build/eval-realtime-run"
rm -rf "$work" && mkdir -p "$work"
. "$(dirname "$0")/lib/apisim.sh"
start_apisim "$build" "$work" || exit 1
port="$apisim_port"

python3 - "$work" <<'PY' || exit 1
import json, math, struct, sys
work = sys.argv[1]
samples = [int(5000 * math.sin(2 * math.pi * 220 * i / 16000)) for i in range(16000)]
data = struct.pack("<%dh" % len(samples), *samples)
with open(f"{work}/tone.wav", "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" + struct.pack("<I", len(data)) + data)
wav = "Z:" + f"{work}/tone.wav".replace("/", "\\")
line = lambda language: json.dumps({"fn": "realtime_transcribe", "args": {
    "wav_path": wav, "key": "sk-eval-realtime-0123456789", "model": "gpt-transcribe", "language": language}})
with open(f"{work}/in.jsonl", "w") as f:
    f.write(line("vi") + "\n" + line(None) + "\n")
PY

VOZARI_OPENAI_BASE_URL="http://127.0.0.1:$port/v1" timeout 60 "$VOZARI_WINE64" "$build/kalvoora-eval.exe" \
  <"$work/in.jsonl" >"$work/out.jsonl" 2>"$work/err.log"
rc=$?
[ $rc -eq 0 ] || { echo "kalvoora-eval exited with $rc: $(cat "$work/err.log")"; exit 1; }
timeout 30 python3 - "$work/out.jsonl" "$port" <<'PY'
import json, sys, urllib.request
lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
assert len(lines) == 2, lines
for answer in lines:
    result = answer.get("result", answer)
    assert result.get("text") == "xin chào", answer
    # 16000 input samples at 2/3 spacing: the last output sits at or before the last input.
    assert result.get("sent_samples") == 23999, answer
with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[2]}/_sim/requests", timeout=10) as r:
    seen = [s for s in json.load(r) if s["endpoint"] == "realtime"]
assert len(seen) == 2, seen
for s, language in zip(seen, ["vi", None]):
    assert s["problems"] == [], s["problems"]
    assert s["samples"] == 23999, s["samples"]
    transcription = s["update"]["session"]["audio"]["input"]["transcription"]
    assert transcription.get("language") == language, transcription
print("realtime_transcribe: 2 sessions, clean")
PY
