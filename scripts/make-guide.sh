#!/usr/bin/env bash
# Puts the screenshots that the desktop tests keep into the user guide, so that the guide is one
# self-contained file. Every <img data-shot="NAME" data-crop="CROP" src="..."> gets NAME's picture
# (docs/screenshots/NAME.png) cut by CROP and written into src as a data: address.
#   CROP: WxH+X+Y (a fixed cut), "band" (the pill's strip at the bottom of the 1280x800 display,
#   trimmed to the pill), or "trim" (the whole screen trimmed to what is not background).
# An image whose screenshot is missing keeps its current picture and is named on stderr.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
guide="${1:-$root/assets/HUONG-DAN.html}"
shots="${2:-$root/docs/screenshots}"
exec python3 "$root/tools/guide/embed_shots.py" "$guide" "$shots"
