#!/usr/bin/env bash
# ctest's runner for the Windows test programs: WINE64 PROGRAM ARGS...
# Now and then, on a loaded machine, Wine ends a process before the program's main() runs: no
# output at all and a failure status, within a moment. Only such a start is tried once more; a
# program that ran (printed anything) keeps its result, whatever it was.
# Its output goes to files first, never to ctest's pipe directly (Wine's helper processes would
# hold that open).
set -u
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2; do
  "$@" </dev/null >"$out" 2>"$err"
  rc=$?
  if [ "$rc" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ] || [ "$attempt" -eq 2 ]; then break; fi
  echo "wine-test: $2 ended with status $rc before printing anything; starting it once more" >&2
done
cat "$out"
cat "$err" >&2
exit "$rc"
