#!/usr/bin/env bash
# The stand-in's own checks: it rejects what the real services would reject (a broken WAV
# header, a wrong file name, unknown or snake_case members, a key in the URL), records what
# it received, and answers from its script. Arguments: build folder, source folder.
set -uo pipefail
build="$1"
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
"$build/apisim" --port-file "$work/ports" >"$work/log" 2>&1 </dev/null &
pid=$!
for _ in $(seq 1 100); do [ -s "$work/ports" ] && break; sleep 0.1; done
[ -s "$work/ports" ] || { echo "apisim did not start"; cat "$work/log"; exit 1; }
timeout 60 python3 - "$work/ports" <<'PY'
import base64, json, struct, sys, urllib.request, urllib.error
port = json.load(open(sys.argv[1]))["http"]
base = f"http://127.0.0.1:{port}"

def call(method, path, body=b"", headers=None):
    req = urllib.request.Request(base + path, data=body if method == "POST" else None, method=method,
                                 headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()

def wav(data_bytes=3200, rate=16000, lie=0):
    data = b"\x01\x00" * (data_bytes // 2)
    return (b"RIFF" + struct.pack("<I", 36 + len(data) + lie) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(data)) + data)

def multipart(fields):
    b = "XyZ"
    out = b""
    for name, value, filename, ctype in fields:
        out += f"--{b}\r\nContent-Disposition: form-data; name=\"{name}\"".encode()
        if filename:
            out += f"; filename=\"{filename}\"\r\nContent-Type: {ctype}".encode()
        out += b"\r\n\r\n" + value + b"\r\n"
    return out + f"--{b}--\r\n".encode(), {"Content-Type": f"multipart/form-data; boundary={b}",
                                           "Authorization": "Bearer sk-x"}

failures = []
def expect(what, cond):
    if not cond:
        failures.append(what)

good = [("model", b"gpt-transcribe", None, None), ("file", wav(), "audio.wav", "audio/wav")]
cases = [
    ("good", good, 200),
    ("lying RIFF size", [good[0], ("file", wav(lie=4), "audio.wav", "audio/wav")], 400),
    ("8 kHz", [good[0], ("file", wav(rate=8000), "audio.wav", "audio/wav")], 400),
    ("wrong file name", [good[0], ("file", wav(), "a.mp3", "audio/wav")], 400),
    ("unknown field", good + [("response_format", b"json", None, None)], 400),
    ("no model", [good[1]], 400),
]
for name, fields, status in cases:
    body, headers = multipart(fields)
    got, _ = call("POST", "/v1/audio/transcriptions", body, headers)
    expect(f"{name}: status {got}, wanted {status}", got == status)

call("POST", "/_sim/script", json.dumps([{"endpoint": "chat", "status": 429,
     "json": {"error": {"type": "insufficient_quota"}}}]).encode())
chat = {"model": "m", "messages": [{"role": "user", "content": "hi"}], "max_completion_tokens": 1}
h = {"Content-Type": "application/json", "Authorization": "Bearer sk-x"}
got, body = call("POST", "/v1/chat/completions", json.dumps(chat).encode(), h)
expect("scripted 429", got == 429 and json.loads(body)["error"]["type"] == "insufficient_quota")
got, _ = call("POST", "/v1/chat/completions", json.dumps(chat).encode(), h)
expect("default chat answer after the script", got == 200)

gen = {"contents": [{"role": "user", "parts": [{"inlineData": {"mimeType": "audio/wav",
       "data": base64.b64encode(wav()).decode()}}, {"text": "t"}]}],
       "systemInstruction": {"parts": [{"text": "s"}]},
       "generationConfig": {"temperature": 0, "responseMimeType": "text/plain"}}
gh = {"Content-Type": "application/json", "x-goog-api-key": "AIza-x"}
got, _ = call("POST", "/v1beta/models/m:generateContent", json.dumps(gen).encode(), gh)
expect("good generate", got == 200)
snake = dict(gen); snake["generation_config"] = snake.pop("generationConfig")
got, _ = call("POST", "/v1beta/models/m:generateContent", json.dumps(snake).encode(), gh)
expect("snake_case member refused", got == 400)
got, _ = call("GET", "/v1beta/models?pageSize=1&key=AIza-x", headers=gh)
expect("key in the URL refused", got == 400)

# The stand-in's own time: the scripted delay is part of it; a request it never answered has none.
call("POST", "/_sim/script", json.dumps([{"endpoint": "chat", "delay_ms": 150},
                                         {"endpoint": "chat", "drop": True}]).encode())
got, _ = call("POST", "/v1/chat/completions", json.dumps(chat).encode(), h)
expect("delayed chat answered", got == 200)
try:
    call("POST", "/v1/chat/completions", json.dumps(chat).encode(), h)
    expect("dropped request got an answer", False)
except Exception:
    pass

got, body = call("GET", "/_sim/requests")
log = json.loads(body)
expect(f"recorded {len(log)} requests", len(log) == len(cases) + 7)
expect("records numbered in order", [r["record"] for r in log] == list(range(1, len(log) + 1)))
delayed, dropped = log[-2], log[-1]
expect(f"service time of the delayed answer: {delayed.get('service_ms')}",
       delayed.get("service_ms", 0) >= 150)
expect("a dropped request has no service time", "service_ms" not in dropped)
expect("every answered request has a service time",
       all(r.get("service_ms", -1) >= 0 for r in log[:-1]))
expect("problems recorded", any("RIFF size" in p for r in log for p in r["problems"]))
expect("WAV summary recorded", log[0]["body"]["file"]["wav"]["data_bytes"] == 3200)
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
PY
