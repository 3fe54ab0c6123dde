#!/bin/bash
# The figures harness in its quick mode (inside this rig): its table must be whole and make
# sense (every row, figures that parse and lie in a sane range, p50 no more than p95, the run
# counts asked for, memory above zero, imports that are Windows' own), and it must leave no
# program of its own running. It checks no speed: the figures are printed, not judged.
# Arguments: build folder, source folder.
# rig: own
# cost: 60
set -u
build=$1 src=$2
. "$(dirname "$0")/lib/checks.sh"
checks_begin vozari-figures-test

timeout 220 bash "$src/scripts/figures.sh" --quick --build "$build" --out "$work/table.md" \
  >"$work/figures.out" 2>"$work/figures.err"
rc=$?
[ $rc -eq 0 ] || fail "the harness ended with $rc"
cmp -s <(cat "$work/table.md" 2>/dev/null) "$work/figures.out" || fail "--out does not hold the printed table"

timeout 30 python3 - "$work/figures.out" <<'PY' || fail "the table is not whole or not plausible"
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
cells = {}
for line in text.splitlines():
    if line.startswith("| ") and not line.startswith("| figure") and not line.startswith("|---"):
        parts = [c.strip() for c in line.strip("|").split("|")]
        cells[parts[0]] = parts[1:]
problems = []
def number(cell, unit):
    m = re.fullmatch(r"(-?[0-9]+(?:\.[0-9]+)?) ?" + re.escape(unit), cell)
    return float(m.group(1)) if m else None
# name, unit, runs expected, lowest and highest plausible p50 (2 dictations, 2 starts)
timed = [
    ("release → paste, streaming, client share", "ms", 2, 0, 10000),
    ("release → paste, upload, client share", "ms", 2, 0, 10000),
    ("streaming, beyond the 30 ms wait before Ctrl+V", "ms", 2, -30, 10000),
    ("upload, beyond the 30 ms wait before Ctrl+V", "ms", 2, -30, 10000),
    ("the program's own log, streaming", "ms", 2, -100, 10000),
    ("the program's own log, upload", "ms", 2, -100, 10000),
    ("xdotool started → key-up in the hook", "ms", 4, 0, 2000),
    ("xdotool ended → key-up in the hook", "ms", 4, -2000, 2000),
    ("Space key-up → last Ctrl/Shift key-up", "ms", 4, 0, 2000),
    ("press → first audio block (microphone start-up)", "ms", 2, 0, 5000),
    ("private memory, idle Vozari.exe", "MB", 2, 1, 1000),
    ("private memory, empty program", "MB", 2, 0.1, 1000),
    ("start → tray icon, Vozari.exe", "ms", 2, 1, 60000),
    ("start → window, empty program", "ms", 2, 1, 60000),
]
for name, unit, runs, low, high in timed:
    row = cells.get(name)
    if row is None:
        problems.append(f"no row '{name}'")
        continue
    p50, p95 = number(row[0], unit), number(row[1], unit)
    if p50 is None or p95 is None:
        problems.append(f"'{name}': {row[0]!r} / {row[1]!r} do not parse")
    elif not (p50 <= p95 and low <= p50 <= high):
        problems.append(f"'{name}': p50 {p50} p95 {p95} outside [{low}, {high}] or p50 > p95")
    if row[2] != str(runs):
        problems.append(f"'{name}': {row[2]} runs, not {runs}")
# name, unit, lowest and highest plausible value
single = [("private memory, Vozari.exe − empty program", "MB", 0.01, 1000),
          ("start → tray icon ÷ empty start → window", "×", 0.01, 1000),
          ("stripped Vozari.exe", "MB", 0.1, 100)]
for name, unit, low, high in single:
    row = cells.get(name)
    value = number(row[0], unit) if row else None
    if value is None or not low <= value <= high:
        problems.append(f"'{name}' is missing, does not parse or is outside [{low}, {high}]: {row}")
# The idle reading: one row per thread, the program's main one among them, and their sum.
threads = {k: v for k, v in cells.items() if k.startswith("idle wake-ups a second, thread ")}
rates = [number(v[0], "") for v in threads.values()]
total = cells.get("idle wake-ups a second, all threads")
if not any(" main:" in k for k in threads):
    problems.append("no idle row for the program's main thread: " + ", ".join(threads))
if None in rates or any(r < 0 for r in rates):
    problems.append(f"idle rows that do not parse or are negative: {threads}")
elif not total or number(total[0], "") is None or abs(number(total[0], "") - sum(rates)) > 0.05:
    problems.append(f"the idle sum is missing or is not the threads' sum: {total}")
imports = re.search(r"^Imports: (.+)$", text, re.M)
if not imports or "kernel32.dll" not in imports.group(1).lower():
    problems.append("the imports are not listed")
flagged = re.search(r"^Not a system DLL: (.*)$", text, re.M)
if not flagged or flagged.group(1) != "none":
    problems.append("imports that are not Windows' own: " + (flagged.group(1) if flagged else "(no line)"))
if "not Windows' figures" not in text:
    problems.append("the table does not say that these are Wine's figures")
for p in problems:
    print("  " + p)
sys.exit(1 if problems else 0)
PY

# Programs of this prefix still running that the harness started (the stand-in, microphone
# server and feeder run from its scratch folder, /tmp/vozari-figures.*); the rig's own Wine
# helpers keep running.
left=$(checks_left_running '*Vozari.exe*' '*notepad.exe*' '*emptywin*' '*winhelper.exe paste-watch*' \
  '*winhelper.exe launch*' '*kalvoora-capture*vozari-figures*' '*/vozari-figures.*')
[ -z "$left" ] || fail "left running: $left"

if [ $fails -ne 0 ]; then
  echo "---- figures output"; cat "$work/figures.out"; echo "---- stderr"; cat "$work/figures.err"
fi
[ $fails -eq 0 ] && echo "all checks passed"
exit $fails
