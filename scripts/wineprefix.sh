#!/usr/bin/env bash
# Prepares the Wine prefix the tests copy, once: booted, with unmanaged X11 windows (hiding a
# managed window stalls ~2 s without a window manager), a font replacement so that "Segoe UI"
# resolves to a font with the Vietnamese glyphs, and Notepad drawing with such a font (its own
# "System" face shows ả, ử, ế as boxes), menus drawn in a face and size that show both marks of
# ắ, ầ, ế, ồ, and Wine's Marlett for the caption buttons, which read
# "0 1 r" without it. Debian's fonts-wine (bootstrap.sh installs it) holds Marlett, but this Wine
# does not look in that folder: it goes into the prefix's own Fonts folder, which Wine reads at
# every start.
#
# The ready marker holds PREFIX_VERSION: a prefix made by an older version of this script is made
# again. Raise PREFIX_VERSION whenever what is set below changes. The new prefix is made beside
# the old one and put in its place in one rename, under a lock, so that a test run copying the
# template meanwhile copies a whole one.
set -euo pipefail
. "$(dirname "$0")/wine-env.sh"
PREFIX_VERSION=3
MARKER="$WINEPREFIX/.vozari-ready"
ready() { [ "$(cat "$MARKER" 2>/dev/null)" = "$PREFIX_VERSION" ]; }
ready && exit 0
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock -w 600 9 || { echo "bootstrap: the Wine prefix is locked by another run" >&2; exit 1; }
ready && exit 0  # made by the run that held the lock
echo "bootstrap: preparing the Wine prefix $WINEPREFIX (version $PREFIX_VERSION)" >&2
new="$WINEPREFIX.new.$$"
rm -rf "$new"
(
  export WINEPREFIX="$new"
  reg() { timeout 120 "$VOZARI_WINE64" reg add "$@" /f </dev/null >/dev/null 2>&1; }
  menu_font() {  # face: a LOGFONTW (height -12, weight 400, default character set) in hex
    python3 -c 'import struct, sys
print((struct.pack("<5i8B", -12, 0, 0, 0, 400, 0, 0, 0, 1, 0, 0, 0, 0)
       + sys.argv[1].encode("utf-16-le").ljust(64, b"\0")).hex())' "$1"
  }
  timeout 180 "$VOZARI_WINE64" wineboot --init </dev/null >/dev/null 2>&1
  reg 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N
  reg 'HKCU\Software\Wine\Fonts\Replacements' /v 'Segoe UI' /t REG_SZ /d 'DejaVu Sans'
  reg 'HKCU\Software\Wine\Fonts\Replacements' /v 'Segoe UI Semibold' /t REG_SZ /d 'DejaVu Sans'
  reg 'HKCU\Software\Wine\Fonts\Replacements' /v 'Tahoma' /t REG_SZ /d 'DejaVu Sans'
  reg 'HKCU\Software\Microsoft\Notepad' /v lfFaceName /t REG_SZ /d 'DejaVu Sans'
  # Menus: at Wine's 11 pixels the menu's letters with two marks (ắ, ầ, ế, ồ) show one, in
  # Tahoma and in DejaVu Sans alike; Noto Sans at 12 pixels (9 points, Windows' own menu size)
  # shows both. Given as the LOGFONTW Wine reads.
  reg 'HKCU\Control Panel\Desktop\WindowMetrics' /v MenuFont /t REG_BINARY /d "$(menu_font 'Noto Sans')"
  if [ -f /usr/share/wine/fonts/marlett.ttf ]; then
    cp /usr/share/wine/fonts/marlett.ttf "$new/drive_c/windows/Fonts/"
  fi
  # Let the registry reach the disk before the prefix is declared ready.
  timeout 60 "$VOZARI_WINESERVER" -w || "$VOZARI_WINESERVER" -k || true
)
echo "$PREFIX_VERSION" >"$new/.vozari-ready"
old="$WINEPREFIX.old.$$"
[ -d "$WINEPREFIX" ] && mv "$WINEPREFIX" "$old"
mv "$new" "$WINEPREFIX"
rm -rf "$old"
