#!/usr/bin/env bash
# A Wine program whose output goes through a pipe must end, and the pipe must close, promptly:
# Wine's helper processes must not hold the pipe (the rig starts them with no inherited streams).
set -euo pipefail
build=$1
start=$SECONDS
out=$(timeout 60 "$VOZARI_WINE64" "$build/tests/kalvoora_tests.exe" --gtest_filter='Base.*' 2>&1 | cat)
rc=${PIPESTATUS[0]}
elapsed=$((SECONDS - start))
echo "$out" | tail -3
[ "$rc" -eq 0 ] || { echo "exit status $rc"; exit 1; }
grep -q "PASSED" <<<"$out" || { echo "no test output came through the pipe"; exit 1; }
[ $elapsed -lt 30 ] || { echo "took ${elapsed}s: the pipe was held open"; exit 1; }
