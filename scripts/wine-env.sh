# Sourced by the scripts that run Wine: where Wine is and the environment every Wine run gets.
DEPS="${VOZARI_DEPS_DIR:-$HOME/.cache/vozari}"
export WINEPREFIX="${WINEPREFIX:-$DEPS/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEARCH=win64
VOZARI_WINE64="$(command -v wine64 || true)"
for c in /usr/lib/wine/wine64 /usr/lib/x86_64-linux-gnu/wine/wine64; do
  [ -z "$VOZARI_WINE64" ] && [ -x "$c" ] && VOZARI_WINE64="$c"
done
VOZARI_WINESERVER="$(command -v wineserver || true)"
for c in /usr/lib/wine/wineserver /usr/lib/x86_64-linux-gnu/wine/wineserver; do
  [ -z "$VOZARI_WINESERVER" ] && [ -x "$c" ] && VOZARI_WINESERVER="$c"
done
export VOZARI_WINE64 VOZARI_WINESERVER
