#!/bin/bash
# A day of use, compressed: the unpacked download with a Gemini key, Notepad in front, and many
# dictations in a row (hold and tap-tap by turns), with a recording thrown away by Esc between
# some of them, "Dán lại lần trước" after every 10th, the tray menu opened and closed, the key
# window opened and closed, and the stand-in failing every 20th request with a 503 or a
# connection cut in the middle of the answer (Gemini tries again and the dictation goes through).
#
# What it must show: every dictation pastes its own text and ends in exactly one final pill
# message ("Đã dán ✓"), a repaste likewise, a thrown-away recording in none; the user's clipboard
# is theirs at the end; and none of the process's figures grows past its bound after the first
# sample period. It samples, through winhelper process-figures: the handles (GetProcessHandleCount;
# Wine answers 0 for another process, so the handles that can be duplicated are counted), the GDI
# and USER objects (GetGuiResources, which answers 0 under Wine; beside it the live entries of the
# process's GDI handle table and the process's windows), the threads and the private bytes. It
# prints the table of every sample.
#
# Short form (the Windows suite): 60 dictations, a sample every 20, the tray menu every 10th, the
# key window every 20th and a failed request every 10th, so that everything has happened once
# before the first sample.
# Long form: VOZARI_DAY_ROUNDS=300 (a sample every 50, the tray menu every 25th and the key
# window every 50th); scripts/figures.sh --day N runs it too. VOZARI_DAY_TABLE=FILE also writes
# the table there. Arguments: build folder, source folder.
# rig: own
# cost: 170
# timeout: 600
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

rounds=${VOZARI_DAY_ROUNDS:-60}
# In the short form a request fails every 10th, so that both kinds of failure (and the new
# connection after a cut one) have happened before the first sample too.
if [ "$rounds" -ge 150 ]; then
  sample_every=50 tray_every=25 key_every=50 fail_every=20
else
  sample_every=20 tray_every=10 key_every=20 fail_every=10
fi
repaste_every=10 esc_every=6
# Bounds on the growth after the first sample period (from the sample at its end to any later
# one), for the dictations after it: a handle per 100 dictations and 2 that a worker ending just
# then may still hold; a GDI or USER object or window per 100 and 1; a thread; 2 MB of private
# bytes, since Wine's heap was seen to step up by about 1 MB and back down again within a run.
after=$((rounds > sample_every ? rounds - sample_every : 0))
handle_bound=$((2 + after / 100))
object_bound=$((1 + after / 100))
thread_bound=1
private_bound=$((2 * 1024 * 1024))

e2e_setup day_of_use
e2e_config '{"mode": "nguyen_van", "first_success_done": true}'
e2e_save_key gemini
# Speech without pauses for the whole day, so that every recording holds enough of it.
mic_make_clip "$work" "Xin chào hôm nay trời đẹp quá"
python3 - "$work/speech.raw" "$((rounds * 8 + 300))" <<'PY'
import sys
clip, seconds = open(sys.argv[1], "rb").read(), int(sys.argv[2])
open(sys.argv[1], "wb").write(clip * (seconds * 32000 // len(clip) + 1))
PY
mic_start_server "$work"
mic_feed "$work" 0.0 "$((rounds * 8 + 300))"
touch "$work/go"
e2e_clip_fill
e2e_start_app --exit-after "$((rounds * 10 + 600))"
e2e_wait_started
e2e_notepad
e2e_pill_watch "$((rounds * 10 + 600))"

# ---- what the pill said: one window of its lines per action ----
# Each action notes where the pill's lines stood when it began and how many final messages it
# must show; the check at the end counts the final messages in each window. A final message is
# any line that is not the recording, the processing or the pill going away.
actions=()  # "START-LINE EXPECTED-FINALS NAME"
pill_count() { e2e_pill_lines | wc -l; }
begin_action() {  # expected-finals name; sets $mark
  mark=$(pill_count)
  actions+=("$mark $1 $2")
}
finals_since() {  # line
  e2e_pill_lines | tail -n +"$(($1 + 1))" | grep -cvxF -e "Đang nghe…" -e "Đang viết…" -e "(hidden)"
}
wait_final() {  # line seconds
  local end=$((SECONDS + $2))
  until [ "$(finals_since "$1")" -ge 1 ]; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}
wait_hidden() {  # seconds: the pill has gone away after what it showed last
  local end=$((SECONDS + $1))
  local last
  while last=$(e2e_pill_lines | tail -1); [ -n "$last" ] && [ "$last" != "(hidden)" ]; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

# ---- the stand-in's answers for the whole day, in order ----
# Each dictation's text is "Câu số N."; every 20th (10th) request fails first (a 503 and a cut answer by
# turns) and Gemini's next try gets the text. A thrown-away recording or a repaste asks nothing.
python3 - "$rounds" "$fail_every" "$apisim_url" "$work/plan" <<'PY' || mic_fail "could not script the stand-in"
import json, sys, urllib.request
rounds, fail_every, sim, plan_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
steps, requests, failures = [], 0, 0
for n in range(1, rounds + 1):
    answer = {"endpoint": "generate", "status": 200, "json": {"candidates": [{"content": {
        "role": "model", "parts": [{"text": f"Câu số {n}."}]}, "finishReason": "STOP"}]}}
    if (requests + 1) % fail_every == 0:
        failures += 1
        if failures % 2:
            steps.append({"endpoint": "generate", "status": 503, "json": {"error": {
                "code": 503, "message": "The model is overloaded.", "status": "UNAVAILABLE"}}})
        else:
            steps.append(dict(answer, fault="cut"))
        requests += 1
    steps.append(answer)
    requests += 1
urllib.request.urlopen(urllib.request.Request(f"{sim}/_sim/script", json.dumps(steps).encode(),
                                              {"Content-Type": "application/json"}), timeout=30).read()
open(plan_path, "w").write(f"{requests} {failures}\n")
PY
read -r requests failures <"$work/plan"

# ---- the actions ----
expected=""  # what Notepad must hold
last_text=""
pastes=0     # dictations pasted

dictate() {  # n
  local n=$1 text="Câu số $1."
  begin_action 1 "dictation $n"
  if [ $((n % 2)) -eq 1 ]; then e2e_hold 0.7; else e2e_tap_tap 0.7; fi
  expected+=$text
  last_text=$text
  pastes=$((pastes + 1))
  # The log's line of each paste (a file read); Notepad's text (read by a Wine program) every
  # 10th time and at the end, when it holds every text so far in order.
  desktop_wait_count 40 "Tha phim -> dan: " "$pastes" || { e2e_fail "dictation $n: no paste in the log"; return 1; }
  wait_final "$mark" 10 || { e2e_fail "dictation $n: no final message"; return 1; }
  if [ $((n % 10)) -eq 0 ] || [ "$n" -eq "$rounds" ]; then
    e2e_wait_notepad "$expected" 10 || { e2e_fail "dictation $n: Notepad ends '$(e2e_notepad_text | tail -c 60)'"; return 1; }
  fi
}

throw_away() {  # n: a recording started by a tap and thrown away by Esc
  local thrown
  thrown=$(desktop_log | grep -c "Huy ghi am (Esc)")
  begin_action 0 "Esc before dictation $1"
  desktop_hotkey_tap
  local end=$((SECONDS + 10))
  until e2e_pill_lines | tail -n +"$((mark + 1))" | grep -qxF "Đang nghe…"; do
    [ $SECONDS -ge $end ] && { e2e_fail "Esc before dictation $1: the tap started no recording"; return 1; }
    sleep 0.1
  done
  sleep 0.3
  xdotool key Escape
  desktop_wait_count 10 "Huy ghi am \(Esc\)" "$((thrown + 1))" || e2e_fail "Esc before dictation $1 discarded nothing"
  wait_hidden 5 || e2e_fail "Esc before dictation $1: the pill stayed"
}

repaste() {  # n
  # The pill must be gone first: the same words shown again are a new line only after it.
  wait_hidden 5 || e2e_fail "repaste after $1: the pill stayed"
  begin_action 1 "repaste after dictation $1"
  e2e_tray_pick "Dán lại lần trước" || return 1
  expected+=$last_text
  e2e_wait_notepad "$expected" 30 || e2e_fail "repaste after $1: Notepad ends '$(e2e_notepad_text | tail -c 60)'"
  wait_final "$mark" 10 || e2e_fail "repaste after $1: no final message"
  desktop_focus "Notepad" || e2e_fail "Notepad did not take the focus back"
}

tray_menu() {  # n
  begin_action 0 "tray menu after dictation $1"
  e2e_tray_menu escape
  desktop_focus "Notepad" || e2e_fail "Notepad did not take the focus back"
}

key_window_open() { e2e_helper controls VozariKeyWindow >"$work/key-window.txt"; }
key_window() {  # opened from the tray ("Đổi khoá…") and closed by Escape
  begin_action 0 "key window after dictation $1"
  e2e_tray_pick "Đổi khoá…" || return 1
  local end=$((SECONDS + 15))
  until key_window_open; do
    [ $SECONDS -ge $end ] && { e2e_fail "the key window did not open after dictation $1"; return 1; }
    sleep 0.2
  done
  timeout 10 xdotool windowfocus --sync "$(tr -d '\r' <"$work/key-window.txt" | awk 'NR == 1 { print $6 }')" \
    >/dev/null 2>&1
  sleep 0.3
  timeout 10 xdotool key Escape
  end=$((SECONDS + 15))
  while key_window_open; do
    [ $SECONDS -ge $end ] && { e2e_fail "Escape did not close the key window after dictation $1"; return 1; }
    sleep 0.2
  done
  desktop_focus "Notepad" || e2e_fail "Notepad did not take the focus back"
}

# ---- the samples ----
samples="$work/samples"  # one line per sample: dictations so far, then the figures in table order
: >"$samples"
sample() {  # dictations so far
  # Quiet first: the pill gone, the clipboard given back, the dictation's threads ended.
  wait_hidden 10
  sleep 1
  e2e_helper process-figures Vozari.exe >"$work/figures.txt" || { e2e_fail "no figures at $1: $(tail -1 "$work/helper.err")"; return 1; }
  echo "sample after $1 dictations, $((SECONDS - E2E_T0)) s into the run"
  python3 - "$work/figures.txt" "$1" >>"$samples" <<'PY'
import sys
f = dict(l.split()[:2] for l in open(sys.argv[1], encoding="utf-8", errors="replace") if len(l.split()) >= 2)
# Wine answers 0 to GetProcessHandleCount for another process: the handles that can be duplicated.
handles = f["handles"] if f["handles"] != "0" else f["handles_probed"]
print(sys.argv[2], handles, f["gdi_objects"], f["gdi_table"], f["user_objects"], f["windows"],
      f["threads"], f["private_bytes"])
PY
}

sample 0
for ((n = 1; n <= rounds; n++)); do
  [ $((n % esc_every)) -eq 0 ] && throw_away "$n"
  dictate "$n" || break
  [ $((n % repaste_every)) -eq 0 ] && repaste "$n"
  [ $((n % tray_every)) -eq 0 ] && tray_menu "$n"
  [ $((n % key_every)) -eq 0 ] && key_window "$n"
  [ $((n % sample_every)) -eq 0 ] || [ "$n" -eq "$rounds" ] && sample "$n"
done
wait_hidden 10
sleep 2  # anything the last action would still show

# Every window of the pill's lines holds exactly the final messages its action must show, and
# each of those says the text was pasted.
lines=$(pill_count)
for ((i = 0; i < ${#actions[@]}; i++)); do
  read -r start want name <<<"${actions[$i]}"
  stop=$lines
  [ $((i + 1)) -lt ${#actions[@]} ] && read -r stop _ <<<"${actions[$((i + 1))]}"
  got=$(e2e_pill_lines | sed -n "$((start + 1)),${stop}p" |
    grep -vxF -e "Đang nghe…" -e "Đang viết…" -e "(hidden)")
  count=$(printf '%s' "$got" | grep -c '')
  [ "$count" -eq "$want" ] || e2e_fail "$name: $count final messages, not $want: $(printf '%s' "$got" | tr '\n' '|')"
  [ "$want" -eq 0 ] || [ "$got" = "Đã dán ✓" ] || e2e_fail "$name ended in '$got'"
done
[ "$(desktop_log | grep -c "Chep xong (gemini)")" -eq "$rounds" ] ||
  e2e_fail "$(desktop_log | grep -c "Chep xong (gemini)") recognised texts in the log for $rounds dictations"
[ "$(e2e_requests generate)" -eq "$requests" ] || e2e_fail "$(e2e_requests generate) Gemini requests, $requests expected"
[ "$(desktop_log | grep -c "Gemini '.*' \(overload\|network\) (lan 1)")" -eq "$failures" ] ||
  e2e_fail "not $failures retries after the failed requests: $(desktop_log | grep "lan 1" | tr '\n' '|')"
[ -z "$(e2e_request_problems)" ] || e2e_fail "the stand-in found problems: $(e2e_request_problems | head -3)"
sleep 1
e2e_clip_unchanged || e2e_fail "the clipboard is not the user's at the end: $(head -c 200 "$work/clip-after.txt")"

# ---- the table, and the bounds after the first period ----
python3 - "$samples" "$sample_every" "$handle_bound" "$object_bound" "$thread_bound" "$private_bound" \
  "$rounds" "$failures" "${VOZARI_DAY_TABLE:-}" >"$work/table.out" <<'PY'
import sys
path, period, hb, ob, tb, pb, rounds, failures, table_file = sys.argv[1:10]
period, hb, ob, tb, pb = int(period), int(hb), int(ob), int(tb), int(pb)
rows = [list(map(int, l.split())) for l in open(path) if l.strip()]
names = ["handles", "GDI objects (GetGuiResources)", "GDI objects (the handle table)",
         "USER objects (GetGuiResources)", "USER objects: windows", "threads", "private bytes"]
bounds = [hb, ob, ob, ob, ob, tb, pb]
def show(i, v): return f"{v / 1048576:.2f} MB" if i == 6 else str(v)
failed = f"{failures} failed request{'' if failures == '1' else 's'} tried again"
out = [f"A day of use under Wine: {rounds} dictations into Notepad, {failed}; "
       f"a sample every {period} dictations (after the first {period}: the bound).", "",
       "| figure | " + " | ".join(f"after {r[0]}" for r in rows) + " | growth after " + str(period) + " | bound |",
       "|---|" + "---|" * (len(rows) + 2)]
problems = []
base = next((r for r in rows if r[0] >= period), None)
for i, name in enumerate(names):
    values = [r[1 + i] for r in rows]
    growth, bound = "", f"≤ {show(i, bounds[i])}"
    if all(v == 0 for v in values):
        growth = "Wine answers 0"
    elif base is not None:
        g = max(values[rows.index(base):]) - base[1 + i]
        growth = show(i, g)
        if g > bounds[i]: problems.append(f"{name} grew by {show(i, g)} (bound {show(i, bounds[i])})")
    out.append(f"| {name} | " + " | ".join(show(i, v) for v in values) + f" | {growth} | {bound} |")
text = "\n".join(out)
print(text)
if table_file:
    open(table_file, "w", encoding="utf-8").write(text + "\n")
for p in problems: print("GROWTH: " + p)
PY
cat "$work/table.out"
grep '^GROWTH: ' "$work/table.out" | while read -r line; do echo "FAIL: $line"; done
E2E_FAILS=$((E2E_FAILS + $(grep -c '^GROWTH: ' "$work/table.out")))
e2e_outcome
