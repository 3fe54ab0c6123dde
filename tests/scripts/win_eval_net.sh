#!/usr/bin/env bash
# kalvoora-eval's real recognizer calls from the Windows build, over WinHTTP, against the
# service stand-in: one OpenAI and one Gemini transcription and a key check of each provider.
# Arguments: build folder, source folder. Runs inside the rig (scripts/with-rig.sh).
set -uo pipefail
build="$1"
: "${VOZARI_WINE64:?run inside scripts/with-rig.sh}"
work="$build/eval-net-run"
rm -rf "$work" && mkdir -p "$work"
. "$(dirname "$0")/lib/apisim.sh"
start_apisim "$build" "$work" || exit 1
port="$apisim_port"

openai_key="sk-eval-net-0123456789abcdef"
gemini_key="AIzaSyA-eval-0123456789abcdefghijklmnop"
python3 - "$work" "$openai_key" "$gemini_key" <<'PY' || exit 1
import json, math, struct, sys
work, openai_key, gemini_key = sys.argv[1:4]
samples = [int(5000 * math.sin(2 * math.pi * 220 * i / 16000)) for i in range(16000)]
data = struct.pack("<%dh" % len(samples), *samples)
with open(f"{work}/tone.wav", "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" + struct.pack("<I", len(data)) + data)
wav = "Z:" + f"{work}/tone.wav".replace("/", "\\")
calls = [
    {"fn": "openai_transcribe", "args": {"wav_path": wav, "key": openai_key, "mode": "nguyen_van"}},
    {"fn": "gemini_transcribe", "args": {"wav_path": wav, "key": gemini_key, "mode": "nguyen_van", "budget": 10}},
    {"fn": "check_key", "args": {"provider": "openai", "key": openai_key}},
    {"fn": "check_key", "args": {"provider": "gemini", "key": gemini_key}},
]
with open(f"{work}/in.jsonl", "w") as f:
    f.write("".join(json.dumps(c) + "\n" for c in calls))
PY

# The tool on $work/NAME.jsonl, its answers in $work/NAME.out, with the caller's overrides.
run_eval() {  # name
  timeout 60 "$VOZARI_WINE64" "$build/kalvoora-eval.exe" <"$work/$1.jsonl" >"$work/$1.out" 2>"$work/$1.err"
  local rc=$?
  [ $rc -eq 0 ] || { echo "kalvoora-eval exited with $rc: $(cat "$work/$1.err")"; exit 1; }
  if grep -q -e "$openai_key" -e "$gemini_key" "$work/$1.out" "$work/$1.err"; then
    echo "a key reached the tool's output"; exit 1
  fi
}
VOZARI_OPENAI_BASE_URL="http://127.0.0.1:$port/v1" VOZARI_GEMINI_BASE_URL="http://127.0.0.1:$port" run_eval in
timeout 30 python3 - "$work/in.out" "$port" <<'PY'
import json, sys, urllib.request
lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
assert len(lines) == 4, lines
assert lines[0] == {"result": {"text": "xin chào", "fell_back": False}}, lines[0]
assert lines[1] == {"result": {"text": "xin chào", "fell_back": False}}, lines[1]
assert lines[2] == {"result": "ok"} and lines[3] == {"result": "ok"}, lines[2:]
with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[2]}/_sim/requests", timeout=10) as r:
    seen = json.load(r)
endpoints = sorted(s["endpoint"] for s in seen)
assert endpoints == ["chat", "generate", "models", "transcriptions"], endpoints
for s in seen:
    assert s.get("problems", []) == [], s
print("kalvoora-eval over WinHTTP: 4 calls, clean")
PY
[ $? -eq 0 ] || exit 1

# "127.1" reaches the stand-in through any resolver, but it is not how this machine's address is
# written, so the override is ignored: the key checks go to the real services (out of this rig's
# reach: "network"; "invalid" where there is a way out) and the stand-in hears nothing more.
printf '%s\n' "{\"fn\": \"check_key\", \"args\": {\"provider\": \"openai\", \"key\": \"$openai_key\"}}" \
  "{\"fn\": \"check_key\", \"args\": {\"provider\": \"gemini\", \"key\": \"$gemini_key\"}}" >"$work/unsafe.jsonl"
VOZARI_OPENAI_BASE_URL="http://127.1:$port/v1" VOZARI_GEMINI_BASE_URL="http://127.1:$port" run_eval unsafe
timeout 30 python3 - "$work/unsafe.out" "$port" <<'PY'
import json, sys, urllib.request
lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
assert len(lines) == 2, lines
for line in lines:
    assert line.get("result") in ("network", "invalid"), lines
with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[2]}/_sim/requests", timeout=10) as r:
    seen = json.load(r)
assert len(seen) == 4, [s["endpoint"] for s in seen]
print("unsafe overrides ignored:", [l["result"] for l in lines], "- the stand-in heard nothing more")
PY
