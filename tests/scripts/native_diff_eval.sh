#!/usr/bin/env bash
# The native kalvoora-eval against Python's standard library on generated cases.
set -euo pipefail
build="$1"; src="$2"
exec timeout 200 python3 "$src/tests/diff/run_diff.py" --count 8000 --timeout 150 -- "$build/kalvoora-eval"
