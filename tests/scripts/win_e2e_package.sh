#!/bin/bash
# The download itself: Vozari-<version>-win64.zip holds one folder of that name with exactly the
# stripped Vozari.exe and the assets of the checkout; unpacked and started by its quoted path
# from the system folder, it runs and ends with status 0. Arguments: build folder, source folder.
# rig: own
set -u
build=$1 src=$2
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup package
version=$(sed -n 's/^project(Vozari VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
zip=$build/Vozari-$version-win64.zip
[ -f "$zip" ] || e2e_fail "no $(basename "$zip") for the version $version of CMakeLists.txt"
[ "$(basename "$E2E_APP")" = "Vozari-$version-win64" ] || e2e_fail "unpacked folder $(basename "$E2E_APP")"
want=$(printf '%s\n' Vozari.exe $(cd "$src" && find assets -type f | sort))
got=$(cd "$E2E_APP" && find . -type f | sed 's|^\./||' | sort)
[ "$got" = "$want" ] || e2e_fail "the package holds: $(echo $got)"
for f in $(cd "$src" && find assets -type f); do
  cmp -s "$src/$f" "$E2E_APP/$f" || e2e_fail "$f differs from the checkout's"
done
x86_64-w64-mingw32-nm "$E2E_EXE" 2>&1 | grep -q "no symbols" || e2e_fail "Vozari.exe is not stripped"
[ "$(stat -c %s "$E2E_EXE")" -lt "$(stat -c %s "$build/Vozari.exe")" ] || e2e_fail "the shipped Vozari.exe is no smaller than the build's"

e2e_start_app --exit-after 1
desktop_wait_exit vozari 60 || e2e_fail "the unpacked Vozari.exe did not end"
[ "${DESKTOP_STATUS:-}" = 0 ] || e2e_fail "the unpacked Vozari.exe ended with status ${DESKTOP_STATUS:-none}"
desktop_log | grep -q "Vozari da chay (du lieu: APPDATA" || e2e_fail "no start line"
desktop_log | tail -1 | grep -q "Vozari da thoat" || e2e_fail "no end line"
e2e_outcome
