#!/usr/bin/env bash
# A Wine program whose output goes through a pipe must end, and the pipe must close, promptly:
# Wine's helper processes must not hold the pipe (the rig starts them with no inherited streams).
# What is measured is the time from the program's end to the pipe's close, not the program's own
# run, which a loaded machine stretches.
set -euo pipefail
build=$1
marks=$(mktemp)
trap 'rm -f "$marks"' EXIT
out=$({
  rc=0
  timeout 60 "$VOZARI_WINE64" "$build/tests/kalvoora_tests.exe" --gtest_filter='Base.*' 2>&1 || rc=$?
  echo "$rc $(date +%s%N)" >"$marks"
} | timeout 90 cat)
closed=$(date +%s%N)
echo "$out" | tail -3
read -r rc ended <"$marks" || { echo "the program's end was not recorded"; exit 1; }
[ "$rc" -eq 0 ] || { echo "exit status $rc"; exit 1; }
grep -q "PASSED" <<<"$out" || { echo "no test output came through the pipe"; exit 1; }
held_ms=$(( (closed - ended) / 1000000 ))
echo "the pipe closed ${held_ms} ms after the program ended"
[ "$held_ms" -lt 5000 ] || { echo "the pipe was held open ${held_ms} ms after the program ended"; exit 1; }
