#!/usr/bin/env bash
# The Windows kalvoora-eval, run by Wine, against Python's standard library on the same
# generated cases as the native one.
set -euo pipefail
build="$1"; src="$2"
. "$src/scripts/wine-env.sh"
exec timeout 200 python3 "$src/tests/diff/run_diff.py" --count 8000 --timeout 150 -- \
    "$VOZARI_WINE64" "$build/kalvoora-eval.exe"
