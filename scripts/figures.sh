#!/usr/bin/env bash
# Measures Vozari.exe under Wine, everything in one run of the test rig, and prints a table:
#   - release -> paste over Notepad, from the hotkey's key-up to the text in Notepad, both read
#     from Wine's performance counter by winhelper (a low-level keyboard hook and a 1 ms poll of
#     Notepad's text length), minus the time the stand-in itself spent on the dictation's
#     request (its "service_ms": the scripted delay plus its own checks and writing, measured
#     by the stand-in); for streaming (OpenAI realtime) and for a whole upload (Gemini) of a long
#     recording;
#   - how long xdotool's key-up takes to reach the hook (host clock = Wine's counter here);
#   - the microphone's start-up (start of a recording -> first audio block, kalvoora-capture);
#   - the idle program's private memory minus an empty Win32 program's (tools/emptywin);
#   - the idle program's wake-ups: with a key saved and no pill shown, each thread's context
#     switches (voluntary and not) over a minute, read from /proc, per second;
#   - start -> tray icon shown, against the empty program's start -> window shown;
#   - the stripped executable's size and the DLLs it imports;
#   - a day of use (tests/scripts/win_day_of_use.sh, its long form): the process's handles, GDI
#     and USER objects, threads and private bytes sampled over many dictations.
# These are Wine's figures on this machine, not Windows'. Not a test: it prints what it saw.
#
#   scripts/figures.sh [--quick] [--build DIR] [--dictations N] [--upload-seconds S]
#                      [--stream-seconds S] [--service-ms MS] [--starts N] [--day N] [--idle S]
#                      [--trace] [--out FILE]
#     --quick            2 dictations, 5 s uploads, 2 starts, memory read after 2 s, no day of
#                        use (for the harness's own test)
#     --dictations N     dictations of each kind (default 20)
#     --upload-seconds S length of each uploaded recording (default 60)
#     --stream-seconds S length of each streamed recording (default 3)
#     --service-ms MS    the stand-in's scripted answer delay (default 100); what is taken off
#                        is what the stand-in reports it spent, this delay included
#     --starts N         starts of each program for the start and memory rows (default 5)
#     --day N            dictations of the day of use (default 300; 0: none)
#     --idle S           seconds of the idle wake-up reading (default 60; 0: none)
#     --trace            also print where each dictation's time went, step by step (medians of
#                        the gaps between the hook's key-up, the program's log lines, the
#                        stand-in's answer and the text in Notepad)
#     --out FILE         also write the table there, and the program's log of each kind of
#                        dictation beside it (FILE.stream.log, FILE.upload.log)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/windows
dictations=20 upload_seconds=60 stream_seconds=3 service_ms=100 starts=5 day=300 out="" quick=0
trace=0
idle=60
idle_seconds=6  # from a start to the memory reading
args=("$@")
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 dictations=2 upload_seconds=5 starts=2 idle_seconds=2 day=0 idle=5; shift ;;
    --build) build=$(cd "$2" && pwd) || exit 2; shift 2 ;;
    --dictations) dictations=$2; shift 2 ;;
    --upload-seconds) upload_seconds=$2; shift 2 ;;
    --stream-seconds) stream_seconds=$2; shift 2 ;;
    --service-ms) service_ms=$2; shift 2 ;;
    --starts) starts=$2; shift 2 ;;
    --day) day=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --trace) trace=1; shift ;;
    *) echo "figures: unknown argument $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done

# Outside the rig: build what is missing, then run again inside a rig of its own.
if [ -z "${VOZARI_RIG_DIR:-}" ]; then
  if [ "$build" = "$root/build/windows" ]; then
    "$root/scripts/bootstrap.sh" >/dev/null || exit 1
    (cd "$root" && cmake --preset windows >/dev/null &&
      cmake --build --preset windows --target Vozari winhelper emptywin kalvoora-capture apisim_native \
        >/dev/null && { [ "$day" -eq 0 ] || cmake --build --preset windows --target package >/dev/null; }) ||
      exit 1
  fi
  exec "$root/scripts/with-rig.sh" bash "$0" "${args[@]}" --build "$build"
fi

lib=$root/tests/scripts/lib
. "$lib/mic.sh"
. "$lib/apisim.sh"
. "$lib/desktop.sh"
for f in Vozari.exe winhelper.exe emptywin.exe kalvoora-capture.exe apisim; do
  [ -e "$build/$f" ] || mic_fail "$build/$f is missing: build the windows preset first"
done
work=$(mktemp -d /tmp/vozari-figures.XXXXXX)
finish() { desktop_cleanup; mic_stop_all; stop_apisim; rm -rf "$work"; }
trap finish EXIT
results=$work/results  # lines "ROW VALUE"
note() { printf '%s\n' "$*" >&2; }
helper() { timeout 90 "$VOZARI_WINE64" "$build/winhelper.exe" "$@" </dev/null 2>>"$work/helper.err"; }
record() { printf '%s %s\n' "$1" "$2" >>"$results"; }
field() { tr -d '\r' <"$2" | awk -v k="$1" '$1 == k { print $2; exit }'; }
host_clock() { python3 -c 'import time; print("%.6f" % time.clock_gettime(time.CLOCK_MONOTONIC_RAW))'; }

# ---- the executable: stripped size and imports (no Wine needed) ----
measure_executable() {
  local strip objdump
  strip=$(command -v x86_64-w64-mingw32-strip) || mic_fail "the MinGW strip is not installed"
  objdump=$(command -v x86_64-w64-mingw32-objdump) || mic_fail "the MinGW objdump is not installed"
  cp "$build/Vozari.exe" "$work/stripped.exe"
  "$strip" "$work/stripped.exe" || mic_fail "strip failed"
  record exe_bytes "$(stat -c %s "$work/stripped.exe")"
  "$objdump" -p "$work/stripped.exe" | awk '/DLL Name:/ { print $3 }' >"$work/imports"
  [ -s "$work/imports" ] || mic_fail "no imports read from Vozari.exe"
}

# ---- start-up and memory: each program started by winhelper, which times it ----
launch_once() {  # tray|window NAME EXE ARGS...
  local what=$1 name=$2; shift 2
  helper launch "$what" "$idle_seconds" "$@" >"$work/launch.out" || { note "launch of $name failed"; return 1; }
  local shown bytes
  shown=$(field shown_ms "$work/launch.out") bytes=$(field private_bytes "$work/launch.out")
  if [ -n "$shown" ] && [ "${shown#-}" = "$shown" ]; then record "${name}_shown_ms" "$shown"; fi
  if [ -n "$bytes" ] && [ "$bytes" -gt 0 ] 2>/dev/null; then record "${name}_private" "$bytes"; fi
}

measure_starts() {
  local i lifetime=$((idle_seconds + 3))  # each program ends by itself after the reading
  for ((i = 0; i < starts; i++)); do
    launch_once window empty "$(desktop_winpath "$build/emptywin.exe")" "$lifetime"
    PULSE_SERVER="unix:$MIC_SOCKET" launch_once tray vozari "$(desktop_winpath "$build/Vozari.exe")" \
      --exit-after "$lifetime"
  done
}

# ---- the idle program's wake-ups ----
# Each thread of a process as "TID NAME SWITCHES": its context switches so far, voluntary and
# not; a thread that sleeps in a wait switches once each time it wakes.
thread_switches() {  # PID
  local task
  for task in /proc/"$1"/task/*; do
    awk -v tid="${task##*/}" -v name="$(tr -c '[:alnum:]._\n-' _ <"$task/comm" 2>/dev/null)" \
      '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print tid, name, n }' "$task/status" \
      2>/dev/null
  done
}

# Vozari.exe with a key saved, after its start-up hint is gone: what each thread switched over
# $idle seconds, as wake-ups a second. The Wine process is the one desktop_start started (the
# loader becomes the program); the thread whose id is the process's is the program's main one.
measure_idle_wakes() {
  start_vozari '{"mode": "nguyen_van", "provider": "gemini", "provider_explicit": true, "first_success_done": true}'
  local pid=${DESKTOP_PIDS[vozari]}
  grep -qa 'Vozari.exe' "/proc/$pid/cmdline" 2>/dev/null || mic_fail "process $pid is not Vozari.exe"
  sleep 8  # the start-up hint (4 s) and the warm-up are over
  thread_switches "$pid" >"$work/switches.before"
  sleep "$idle"
  thread_switches "$pid" >"$work/switches.after"
  python3 - "$work/switches.before" "$work/switches.after" "$idle" "$pid" >>"$results" <<'PY'
import sys
read = lambda p: {t: (n, int(c)) for t, n, c in (l.split() for l in open(p) if len(l.split()) == 3)}
before, after, seconds, pid = read(sys.argv[1]), read(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
total = 0.0
for tid in sorted(set(before) & set(after), key=int):
    rate = (after[tid][1] - before[tid][1]) / seconds
    total += rate
    name = ("main:" if tid == pid else "") + after[tid][0]
    print(f"idle_wakes:{name}:{tid} {rate:.3f}")
print(f"idle_wakes_total {total:.3f}")
PY
  desktop_cleanup
}

# ---- the microphone's start-up ----
measure_microphone() {
  local i
  for ((i = 0; i < dictations; i++)); do
    PULSE_SERVER="unix:$MIC_SOCKET" timeout 60 "$VOZARI_WINE64" "$build/kalvoora-capture.exe" 0.2 \
      "$(desktop_winpath "$work/capture.raw")" </dev/null >"$work/capture.out" 2>>"$work/capture.err"
    local ms
    ms=$(awk '/^first block after/ { print $4 }' "$work/capture.out")
    [ -n "$ms" ] && record mic_first_block_ms "$ms"
  done
}

# ---- dictations over Notepad ----

# The hotkey let go at once (no delay between the three key-ups), bracketed by the host clock,
# which is the one Wine's performance counter reads on Linux; "wall" is the wall clock minus
# that clock, to place the log's lines and the stand-in's answers (both on the wall clock).
release_hotkey() {
  python3 - "$work/sent" <<'PY'
import subprocess, sys, time
clock = lambda: time.clock_gettime(time.CLOCK_MONOTONIC_RAW)
wall = time.time() - clock()
before = clock()
subprocess.run(["xdotool", "keyup", "--delay", "0", "space", "shift", "ctrl"], timeout=10)
after = clock()
open(sys.argv[1], "w").write("before %.6f\nafter %.6f\nwall %.6f\n" % (before, after, wall))
PY
}

# service_time ENDPOINT N: the stand-in's own time on the Nth request of that endpoint and the
# moment (wall clock) its answer was out (the realtime session's record comes when the program
# closes it: waited for, bounded).
service_time() {
  python3 - "$apisim_url" "$1" "$2" <<'PY'
import json, sys, time, urllib.request
url, endpoint, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
end = time.monotonic() + 15
while True:
    with urllib.request.urlopen(url + "/_sim/requests", timeout=10) as r:
        mine = [x for x in json.load(r) if x.get("endpoint") == endpoint]
    if len(mine) >= n and "service_ms" in mine[n - 1]:
        print(mine[n - 1]["service_ms"], mine[n - 1].get("answered_at", 0))
        break
    if time.monotonic() > end:
        sys.exit(f"the stand-in reported no service time for {endpoint} request {n}")
    time.sleep(0.1)
PY
}

one_dictation() {  # KIND SECONDS N
  local kind=$1 seconds=$2 n=$3 endpoint service
  endpoint=$([ "$kind" = stream ] && echo realtime || echo generate)
  desktop_start watch "$build/winhelper.exe" paste-watch Notepad $((${seconds%.*} + 60))
  mic_wait_for 30 grep -q '^ready' "$work/watch.out" || { note "paste-watch did not start"; return 1; }
  desktop_hotkey_down
  sleep "$seconds"
  release_hotkey
  desktop_wait_exit watch 90 || { note "no paste seen in $kind dictation $n"; return 1; }
  [ "$DESKTOP_STATUS" -eq 0 ] || { note "$kind dictation $n: $(tail -1 "$work/watch.err")"; return 1; }
  local answered
  read -r service answered < <(service_time "$endpoint" "$n" 2>>"$work/helper.err") ||
    { note "$kind dictation $n: $(tail -1 "$work/helper.err")"; return 1; }
  record "${kind}_service_ms" "$service"
  python3 - "$work/watch.out" "$work/sent" "$service" "$kind" "$answered" "$n" "$work/trace" \
    >>"$results" <<'PY'
import sys
read = lambda p: {k: float(v) for k, v in (l.split() for l in open(p) if len(l.split()) == 2)}
watch, sent, service, kind = read(sys.argv[1]), read(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
with open(sys.argv[7], "a") as trace:  # on the wall clock: the hook's key-up, Notepad's text
    print(kind, sys.argv[6], f"{watch['keyup'] + sent['wall']:.6f}",
          f"{watch['pasted'] + sent['wall']:.6f}", service, sys.argv[5], file=trace)
print(f"{kind}_client_ms {watch['release_to_paste_ms'] - service:.3f}")
print(f"keyup_after_send_ms {(watch['keyup'] - sent['before']) * 1000:.3f}")
print(f"keyup_after_xdotool_end_ms {(watch['keyup'] - sent['after']) * 1000:.3f}")
print(f"keyup_spread_ms {(watch['last_keyup'] - watch['keyup']) * 1000:.3f}")
PY
  desktop_wait_count 30 "Tha phim -> dan: " "$n" || note "no release-to-paste log line after $kind dictation $n"
  local logged
  logged=$(desktop_log | grep -oE "Tha phim -> dan: [0-9.]+" | sed -n "${n}p" | awk '{ print $5 }')
  [ -n "$logged" ] && record "${kind}_logged_ms" "$(python3 -c "print(float('$logged') * 1000 - $service)")"
  sleep 1  # the clipboard is given back after its delay
}

start_vozari() {  # CONFIG-JSON
  desktop_cleanup
  mkdir -p "$DESKTOP_DATA"
  desktop_save_key gemini "AIzaSyFigures-not-a-real-key-0000000000" || mic_fail "could not write a key file"
  desktop_save_key openai "sk-figures-not-a-real-key-000000000000" || mic_fail "could not write a key file"
  printf '%s' "$1" >"$DESKTOP_DATA/config.json"
  PULSE_SERVER="unix:$MIC_SOCKET" VOZARI_GEMINI_BASE_URL="$apisim_url" \
    VOZARI_OPENAI_BASE_URL="$apisim_url/v1" \
    desktop_start vozari "$build/Vozari.exe" --exit-after 3000
  desktop_wait_log 60 "Vozari da chay" || mic_fail "Vozari.exe did not start: $(cat "$work/vozari.err")"
  desktop_start notepad notepad.exe
  desktop_focus "Notepad" || mic_fail "Notepad did not take the focus"
}

measure_dictations() {  # KIND SECONDS CONFIG STEP
  local kind=$1 seconds=$2 config=$3 step=$4 i
  start_vozari "$config"
  for ((i = 1; i <= dictations; i++)); do
    apisim_script "[$step]" || mic_fail "could not script the stand-in"
    one_dictation "$kind" "$seconds" "$i"
  done
  desktop_log >"$work/$kind.log"
  [ -z "$out" ] || cp "$work/$kind.log" "$out.$kind.log"
}

# ---- the table ----
print_table() {
  python3 - "$results" "$work/imports" "$dictations" "$upload_seconds" "$stream_seconds" "$service_ms" \
    "$(timeout 10 "$VOZARI_WINE64" --version 2>/dev/null)" <<'PY'
import collections, sys
results, imports_path, dictations, upload_s, stream_s, service = sys.argv[1:7]
wine = sys.argv[7] or "Wine"
rows = collections.defaultdict(list)
for line in open(results):
    key, value = line.split()
    rows[key].append(float(value))

def pct(values, p):  # nearest rank
    s = sorted(values)
    return s[max(0, min(len(s) - 1, -(-p * len(s) // 100) - 1))]

def ms(v): return f"{v:.1f} ms"
def mb(v): return f"{v / 1048576:.2f} MB"
import os
cpus = len(os.sched_getaffinity(0))
out = [f"Figures under {wine} on a virtual X display, {cpus} CPU{'s' if cpus > 1 else ''} "
       f"(not Windows' figures); {dictations} dictations "
       f"of each kind, {stream_s} s streamed, {upload_s} s uploaded; the stand-in's own time on each "
       f"request taken off (what it reports: the scripted {service} ms and its own work).",
       "", "| figure | p50 | p95 | runs | goal |", "|---|---|---|---|---|"]
def row(name, key, goal="", offset=0.0, fmt=ms):
    v = [x - offset for x in rows.get(key, [])]
    if v: out.append(f"| {name} | {fmt(pct(v, 50))} | {fmt(pct(v, 95))} | {len(v)} | {goal} |")
    else: out.append(f"| {name} | missing | missing | 0 | {goal} |")
row("release → paste, streaming, client share", "stream_client_ms", "≤ 70 ms (30 ms wait + 40)")
row("  streaming, beyond the 30 ms wait before Ctrl+V", "stream_client_ms", "≤ 40 ms", 30)
row("release → paste, upload, client share", "upload_client_ms", "≤ 90 ms (30 ms wait + 60)")
row("  upload, beyond the 30 ms wait before Ctrl+V", "upload_client_ms", "≤ 60 ms", 30)
row("  the program's own log, streaming", "stream_logged_ms", "(release seen → Ctrl+V sent)")
row("  the program's own log, upload", "upload_logged_ms", "(release seen → Ctrl+V sent)")
row("  the stand-in's own time, streaming", "stream_service_ms", f"(taken off; {service} ms scripted)")
row("  the stand-in's own time, upload", "upload_service_ms", f"(taken off; {service} ms scripted)")
row("xdotool started → key-up in the hook", "keyup_after_send_ms", "(delivery, xdotool's start-up included)")
row("xdotool ended → key-up in the hook", "keyup_after_xdotool_end_ms", "(negative: before xdotool exited)")
row("Space key-up → last Ctrl/Shift key-up", "keyup_spread_ms", "(the paste waits for it)")
row("press → first audio block (microphone start-up)", "mic_first_block_ms")
row("private memory, idle Vozari.exe", "vozari_private", "", fmt=mb)
row("private memory, empty program", "empty_private", "", fmt=mb)
if rows.get("vozari_private") and rows.get("empty_private"):
    d = pct(rows["vozari_private"], 50) - pct(rows["empty_private"], 50)
    out.append(f"| private memory, Vozari.exe − empty program | {mb(d)} | | | ≤ 8 MB |")
else:
    out.append("| private memory, Vozari.exe − empty program | missing | | | ≤ 8 MB |")
for key in sorted(k for k in rows if k.startswith("idle_wakes:")):
    name, tid = key[len("idle_wakes:"):].rsplit(":", 1)
    out.append(f"| idle wake-ups a second, thread {name} ({tid}) | {rows[key][0]:.2f} | | 1 | |")
if rows.get("idle_wakes_total"):
    out.append(f"| idle wake-ups a second, all threads | {rows['idle_wakes_total'][0]:.2f} | | 1 | < 1 |")
row("start → tray icon, Vozari.exe", "vozari_shown_ms")
row("start → window, empty program", "empty_shown_ms")
if rows.get("vozari_shown_ms") and rows.get("empty_shown_ms"):
    r = pct(rows["vozari_shown_ms"], 50) / pct(rows["empty_shown_ms"], 50)
    out.append(f"| start → tray icon ÷ empty start → window | {r:.2f}× | | | |")
else:
    out.append("| start → tray icon ÷ empty start → window | missing | | | |")
size = rows.get("exe_bytes")
out.append(f"| stripped Vozari.exe | {mb(size[0]) if size else 'missing'} | | | ≤ 2.5 MB |")
SYSTEM = {"kernel32", "user32", "gdi32", "gdiplus", "shell32", "ole32", "oleaut32", "advapi32",
          "crypt32", "winhttp", "ws2_32", "winmm", "comctl32", "comdlg32", "shlwapi", "uxtheme",
          "dwmapi", "bcrypt", "ntdll", "imm32", "setupapi", "version", "msvcrt", "ucrtbase", "psapi",
          "shcore", "avrt", "ksuser", "mmdevapi", "secur32", "wintrust", "iphlpapi", "userenv",
          "dnsapi", "rpcrt4", "msimg32", "oleacc", "powrprof", "propsys", "wtsapi32", "hid"}
dlls = [l.strip() for l in open(imports_path) if l.strip()]
def system(d):
    base = d.lower().removesuffix(".dll")
    return base in SYSTEM or base.startswith("api-ms-win-")
flagged = [d for d in dlls if not system(d)]
out.append(f"| DLL imports | {len(dlls)} | | | Windows' own only |")
out.append("")
out.append("Imports: " + ", ".join(dlls))
out.append("Not a system DLL: " + (", ".join(flagged) if flagged else "none"))
print("\n".join(out))
PY
}

# ---- where the time went (--trace) ----
# Each dictation's steps from its own stamps on the wall clock: the hook's key-up and Notepad's
# text (winhelper, moved to the wall clock at the key-up), the program's log lines (stamped to the
# millisecond, cut down: half a millisecond added) and the stand-in's answer (what it spent
# before it is the stand-in's own time). Medians of each step over the dictations of a kind.
print_trace() {
  python3 - "$work/trace" "$work" "$service_ms" <<'PY'
import calendar, collections, re, sys, time
trace_path, work, service = sys.argv[1:4]
STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),(\d{3}) ")
def stamped(log, text):  # the wall-clock times of the lines holding text, in order
    times = []
    for line in open(log, encoding="utf-8", errors="replace"):
        m = STAMP.match(line)
        if m and text in line:
            # The log is stamped in local time: the rig's Wine runs in the host's zone.
            local = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
            times.append(local + int(m.group(2)) / 1000 + 0.0005)
    return times

def median(values):
    s = sorted(values)
    return s[(len(s) - 1) // 2] if len(s) % 2 else (s[len(s) // 2 - 1] + s[len(s) // 2]) / 2

RELEASE, STOPPED, STREAMED = "Tha phim sau ", "Dung ghi: ", "Streaming: co chu sau "
DONE, PASTED = "Chep xong (", "Tha phim -> dan: "
runs = collections.defaultdict(list)
for line in open(trace_path):
    kind, n, keyup, notepad, spent, answered = line.split()
    runs[kind].append((int(n), float(keyup), float(notepad), float(spent) / 1000, float(answered)))
out = []
for kind, title in (("stream", "streamed"), ("upload", "uploaded")):
    if not runs.get(kind):
        continue
    log = f"{work}/{kind}.log"
    lines = {t: stamped(log, t) for t in (RELEASE, STOPPED, STREAMED, DONE, PASTED)}
    steps = collections.defaultdict(list)
    used = 0
    for n, keyup, notepad, spent, answered in runs[kind]:
        at = {t: lines[t][n - 1] if len(lines[t]) >= n else None for t in lines}
        if kind != "stream":
            at[STREAMED] = None
        needed = [at[RELEASE], at[STOPPED], at[DONE], at[PASTED]]
        if None in needed or not answered or not keyup <= at[RELEASE] <= notepad + 0.01:
            continue  # a dictation whose lines or answer are missing, or not its own
        used += 1
        stand_in_has_it = answered - spent
        points = [("key-up in the hook → the release logged (the watcher, the lock)", keyup, at[RELEASE]),
                  ("→ recording stopped and counted (\"Dung ghi\")", at[RELEASE], at[STOPPED]),
                  ("→ the stand-in has the whole request (hand-over, checks, clipboard copy, WAV, "
                   "body, sending)", at[STOPPED], stand_in_has_it),
                  ("the stand-in's own time (taken off)", stand_in_has_it, answered)]
        if at[STREAMED]:
            points += [("→ the transcript taken (\"Streaming: co chu\")", answered, at[STREAMED]),
                       ("→ the text's guards done (\"Chep xong\")", at[STREAMED], at[DONE])]
        else:
            points += [("→ the answer read, the text's guards done (\"Chep xong\")", answered, at[DONE])]
        points += [("→ Ctrl+V sent (\"Tha phim -> dan\"), the 30 ms wait included", at[DONE], at[PASTED]),
                   ("→ the text in Notepad (Notepad's read and the log line's write)", at[PASTED], notepad)]
        for name, a, b in points:
            steps[name].append((b - a) * 1000)
        steps["client share (key-up → text in Notepad, stand-in's time off)"].append(
            (notepad - keyup - spent) * 1000)
    out += ["", f"Where the time went, {title} dictations ({used} of {len(runs[kind])} traced; medians):",
            "", "| step | p50 | min | max |", "|---|---|---|---|"]
    for name, v in steps.items():
        out.append(f"| {name} | {median(v):.1f} ms | {min(v):.1f} ms | {max(v):.1f} ms |")
print("\n".join(out))
PY
}

# ---- the run ----
note "figures: the executable"
measure_executable
note "figures: the microphone and the stand-in"
start_apisim "$build" "$work" || exit 1
trap finish EXIT  # start_apisim set its own
mic_make_clip "$work" "Xin chào, hôm nay trời đẹp quá."
# Speech with short pauses for the whole run, so that every recording holds some.
python3 - "$work/speech.raw" "$((dictations * (${upload_seconds%.*} + ${stream_seconds%.*} + 12) + starts * 40 + 120))" <<'PY'
import sys
clip, seconds = open(sys.argv[1], "rb").read() + b"\0" * 6400, int(sys.argv[2])
open(sys.argv[1], "wb").write(clip * (seconds * 32000 // len(clip) + 1))
PY
mic_start_server "$work"
mic_feed "$work" 0.0 100000
touch "$work/go"
note "figures: starts and memory ($starts of each program)"
desktop_fresh_data
desktop_save_key gemini "AIzaSyFigures-not-a-real-key-0000000000" || mic_fail "could not write a key file"
printf '{"mode": "nguyen_van", "first_success_done": true}' >"$DESKTOP_DATA/config.json"
measure_starts
if [ "$idle" != 0 ]; then
  note "figures: the idle program's wake-ups ($idle s)"
  measure_idle_wakes
fi
note "figures: the microphone's start-up ($dictations recordings)"
measure_microphone
note "figures: $dictations streamed dictations of $stream_seconds s"
measure_dictations stream "$stream_seconds" \
  '{"mode": "nguyen_van", "provider": "openai", "provider_explicit": true, "stream_enabled": true, "first_success_done": true}' \
  "{\"endpoint\": \"realtime\", \"json\": {\"transcript\": \"xin chào \", \"delay_ms\": $service_ms}}"
note "figures: $dictations uploaded dictations of $upload_seconds s"
measure_dictations upload "$upload_seconds" \
  '{"mode": "nguyen_van", "provider": "gemini", "provider_explicit": true, "first_success_done": true}' \
  "{\"endpoint\": \"generate\", \"status\": 200, \"delay_ms\": $service_ms, \"json\": {\"candidates\": [{\"content\": {\"role\": \"model\", \"parts\": [{\"text\": \"hôm nay \"}]}}]}}"
table=$(print_table) || mic_fail "could not make the table"
[ "$trace" -eq 0 ] || table+=$'\n'$(print_trace) || note "could not make the traced breakdown"
if [ "$day" -gt 0 ]; then
  note "figures: a day of use ($day dictations)"
  desktop_cleanup
  VOZARI_DAY_ROUNDS=$day VOZARI_DAY_TABLE="$work/day.md" \
    bash "$root/tests/scripts/win_day_of_use.sh" "$build" "$root" >"$work/day.out" 2>&1 ||
    note "the day of use failed: $(grep '^FAIL' "$work/day.out" | head -5)"
  table+=$'\n\n'$(cat "$work/day.md" 2>/dev/null || echo "A day of use: no table")
fi
printf '%s\n' "$table"
[ -z "$out" ] || printf '%s\n' "$table" >"$out"
[ "$quick" -eq 1 ] && note "figures: quick mode, the figures are rough"
exit 0
