#!/usr/bin/env bash
# ctest's runner for the Windows test programs: [--own-copy] WINE64 PROGRAM ARGS...
# With --own-copy (inside a rig of the test's own) the program runs as a link in the rig's folder,
# so that what a test puts beside its program (a planted notepad.exe) is seen by no other test.
# Now and then, on a loaded machine, Wine ends a process before the program's main() runs: no
# output at all and a failure status, within a moment. Only such a start is tried once more; a
# program that ran (printed anything) keeps its result, whatever it was.
# Its output goes to files first, never to ctest's pipe directly (Wine's helper processes would
# hold that open).
set -u
if [ "${1:-}" = --own-copy ]; then
  shift
  own="${VOZARI_RIG_DIR:?--own-copy runs inside scripts/with-rig.sh}/program/$(basename "$2")"
  mkdir -p "${own%/*}" && { ln -f "$2" "$own" 2>/dev/null || cp "$2" "$own"; } || exit 1
  set -- "$1" "$own" "${@:3}"
fi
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
