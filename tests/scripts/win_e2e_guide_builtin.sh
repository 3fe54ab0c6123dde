#!/bin/bash
# The guide opens without the assets folder: Vozari.exe copied alone into a folder (as users copy
# it to the desktop), "Cách dùng" from the tray writes the guide built into the program to the
# data folder and opens that copy, which is the assets' guide byte for byte.
# Arguments: build folder, source folder.
# rig: own
set -u
build=$1
source=$2
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup guide_builtin
e2e_config '{"mode": "nguyen_van", "first_success_done": true}'
e2e_save_key gemini
mkdir -p "$work/alone"
cp "$E2E_EXE" "$work/alone/Vozari.exe"
E2E_EXE=$work/alone/Vozari.exe
e2e_ready

e2e_tray_pick "Cách dùng"
copy="$DESKTOP_DATA/HUONG-DAN.html"
desktop_wait_log 20 "Mo ban huong dan co san: " ||
  e2e_fail "'Cách dùng' did not open the built-in guide"
opened=$(desktop_log | sed -n 's/.*Mo ban huong dan co san: //p' | head -1)
# The data folder as the program names it: APPDATA's Vozari folder on drive C:.
[ "$(printf '%s' "$opened" | tr '\\' /)" = "C:${copy#"$WINEPREFIX/drive_c"}" ] ||
  e2e_fail "the guide opened is '$opened', not the data folder's copy"
cmp -s "$copy" "$source/assets/HUONG-DAN.html" || e2e_fail "the copy is not the assets' guide"
desktop_log | grep -q "Khong thay file huong dan" && e2e_fail "the guide was reported missing"
e2e_outcome
