#!/usr/bin/env bash
# Fuzzes every target for real: builds the fuzz preset (clang + libFuzzer) and runs each
# fuzzer for the given seconds (default 60) on a copy of its seed corpus, so the checkout only
# changes when a finding is copied in by hand. Prints each target's executions and findings;
# crash inputs stay in build/fuzz/findings/<target>/. Exits non-zero when a target failed.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (no targets: all of them)
set -uo pipefail
seconds="${1:-60}"
[ $# -gt 0 ] && shift
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cmake --preset fuzz >/dev/null && cmake --build --preset fuzz || exit 1
targets="${*:-config env history hotkey openai gemini realtime guards pasted_key fit_text redaction own_words paste_keys stock}"
# A report of undefined behaviour stops the fuzzer (the build does not recover from one either),
# so it leaves a crash input and fails the round instead of scrolling past in the log.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
out="$root/build/fuzz/findings"
status=0
for t in $targets; do
  work="$out/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  cp "$root/tests/fuzz/corpus/$t/"* "$work/corpus/" 2>/dev/null
  # libFuzzer's own limits end the run; timeout is the outer bound so nothing can hang.
  timeout --kill-after=30 $((seconds + 120)) "$root/build/fuzz/tests/fuzz/fuzz_$t" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" >"$work/log.txt" 2>&1
  rc=$?
  execs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$work/log.txt" | grep -oE '[0-9]+$')
  [ -z "$execs" ] && execs=$(grep -oE '#[0-9]+' "$work/log.txt" | tail -1 | tr -d '#')
  findings=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  printf '%-11s rc=%-3s executions=%-10s findings=%s\n' "$t" "$rc" "${execs:-?}" "$findings"
  if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ]; then
    status=1
    grep -m3 -E 'property broken|ERROR: AddressSanitizer|runtime error|ERROR: libFuzzer' "$work/log.txt"
  fi
done
exit $status
