#!/usr/bin/env bash
# Prepares the Wine prefix the tests and `scripts/run.sh` use, once: booted, with unmanaged X11
# windows (hiding a managed window stalls ~2 s without a window manager) and a font replacement
# so that "Segoe UI" resolves to a font with the Vietnamese glyphs.
set -euo pipefail
. "$(dirname "$0")/wine-env.sh"
[ -f "$WINEPREFIX/.vozari-ready" ] && exit 0
echo "bootstrap: preparing the Wine prefix $WINEPREFIX" >&2
rm -rf "$WINEPREFIX"
mkdir -p "$(dirname "$WINEPREFIX")"
reg() { timeout 120 "$VOZARI_WINE64" reg add "$@" /f </dev/null >/dev/null 2>&1; }
timeout 180 "$VOZARI_WINE64" wineboot --init </dev/null >/dev/null 2>&1
reg 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N
reg 'HKCU\Software\Wine\Fonts\Replacements' /v 'Segoe UI' /t REG_SZ /d 'DejaVu Sans'
reg 'HKCU\Software\Wine\Fonts\Replacements' /v 'Segoe UI Semibold' /t REG_SZ /d 'DejaVu Sans'
reg 'HKCU\Software\Wine\Fonts\Replacements' /v 'Tahoma' /t REG_SZ /d 'DejaVu Sans'
# Let the registry reach the disk before the prefix is declared ready.
timeout 60 "$VOZARI_WINESERVER" -w || "$VOZARI_WINESERVER" -k || true
touch "$WINEPREFIX/.vozari-ready"
