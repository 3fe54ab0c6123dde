#!/usr/bin/env bash
# The user guide: one valid file with no outside resources, and the program's own texts in it.
set -euo pipefail
build="$1"; src="$2"
exec timeout 60 python3 "$src/tests/guide/check_guide.py" "$src/assets/HUONG-DAN.html" "$src"
