#!/usr/bin/env bash
# Installs what the builds and tests need, once: Debian packages, the libraries the Windows build
# cross-compiles from sources Debian ships, and a prepared Wine prefix. Fast when all is present.
# Everything built lands in VOZARI_DEPS_DIR (default ~/.cache/vozari), outside the work tree.
set -euo pipefail

DEPS="${VOZARI_DEPS_DIR:-$HOME/.cache/vozari}"
MINGW="$DEPS/mingw"
SRC="$DEPS/src"
TRIPLE=x86_64-w64-mingw32
mkdir -p "$DEPS" "$MINGW" "$SRC"
log() { printf 'bootstrap: %s\n' "$*" >&2; }

PACKAGES=(
  build-essential cmake ninja-build pkg-config git python3 dpkg-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  nlohmann-json3-dev libcli11-dev libutf8proc-dev portaudio19-dev libasound2-plugins
  googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  libboost-dev libssl-dev openssl
  wine64 xvfb xdotool x11-utils x11-xserver-utils imagemagick xclip
  pulseaudio pulseaudio-utils espeak-ng sox fonts-dejavu-core fonts-noto-core
  fonts-wine
)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  local sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Header-only libraries are exposed to the cross compiler through a folder holding only links to
# their own include folders: adding /usr/include itself would pull glibc headers into MinGW builds.
link_headers() {
  mkdir -p "$DEPS/headers"
  for h in nlohmann CLI; do
    ln -sfn "/usr/include/$h" "$DEPS/headers/$h"
  done
}

# `apt-get source` needs a deb-src entry; ours sits in its own file and is left in place.
ensure_deb_src() {
  local list=/etc/apt/sources.list.d/vozari-src.sources
  [ -f "$list" ] || [ -f "${list%.sources}.list" ] && return 0
  local sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  # The machine's own binary entries (deb822 stanzas), as source entries.
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk 'BEGIN{RS=""; ORS="\n\n"} /(^|\n)Types:([^\n]* )?deb( |\n|$)/ {
             sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
    done
  } | $sudo tee "$list" >/dev/null
  if [ ! -s "$list" ]; then
    # Only one-line entries: their source twins in a list file of our own.
    $sudo rm -f "$list"
    list=/etc/apt/sources.list.d/vozari-src.list
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' | $sudo tee "$list" >/dev/null
  fi
  $sudo apt-get update -qq
}

# Fetch Debian's source package `name` into $SRC/name (once).
fetch_source() {
  local name=$1
  [ -d "$SRC/$name" ] && return 0
  ensure_deb_src
  local tmp; tmp=$(mktemp -d "$SRC/.fetch.XXXX")
  (cd "$tmp" && apt-get source -qq "$name" >/dev/null 2>&1)
  local dir; dir=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -1)
  mv "$dir" "$SRC/$name"
  rm -rf "$tmp"
}

# Cross-build a CMake project at $1 into the MinGW prefix; $2 is a stamp name, the rest are options.
cross_cmake() {
  local src=$1 stamp=$2; shift 2
  [ -f "$MINGW/.stamp-$stamp" ] && return 0
  log "cross-building $stamp"
  local bld="$DEPS/build-$stamp"
  rm -rf "$bld"
  cmake -S "$src" -B "$bld" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$MINGW" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_CROSSCOMPILING_EMULATOR= "$@" >/dev/null
  cmake --build "$bld" >/dev/null
  cmake --install "$bld" >/dev/null
  rm -rf "$bld"
  touch "$MINGW/.stamp-$stamp"
}

build_googletest() {
  cross_cmake /usr/src/googletest googletest -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
}

build_utf8proc() {
  fetch_source utf8proc
  cross_cmake "$SRC/utf8proc" utf8proc -DUTF8PROC_INSTALL=ON -DUTF8PROC_ENABLE_TESTING=OFF
}

build_portaudio() {
  [ -f "$MINGW/.stamp-portaudio" ] && return 0
  fetch_source portaudio19
  log "cross-building portaudio (MME, static)"
  # Debian's PortAudio 19.6 compiles its WASAPI host API only with Visual Studio's headers (the
  # includes sit behind _MSC_VER), so the MinGW build has MME, which is the default host API the
  # program opens anyway. Its CMake installs only the DLL: take the static target by hand.
  local src="$SRC/portaudio19" bld="$DEPS/build-portaudio"
  rm -rf "$bld"
  cmake -S "$src" -B "$bld" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DPA_USE_WMME=ON -DPA_USE_DS=OFF \
    -DPA_USE_WDMKS=OFF -DPA_USE_WDMKS_DEVICE_INFO=OFF -DPA_USE_ASIO=OFF >/dev/null
  cmake --build "$bld" --target portaudio_static >/dev/null
  mkdir -p "$MINGW/lib" "$MINGW/include"
  cp "$bld/libportaudio_static.a" "$MINGW/lib/libportaudio.a"
  cp "$src"/include/portaudio.h "$src"/include/pa_win_wmme.h "$MINGW/include/"
  rm -rf "$bld"
  touch "$MINGW/.stamp-portaudio"
}

install_packages
link_headers
build_googletest
build_utf8proc
build_portaudio
"$(dirname "$0")/wineprefix.sh"
log "ready ($DEPS)"
