#!/usr/bin/env bash
# Runs every test: installs what is missing, then builds and tests the native build (under
# AddressSanitizer + UBSan), the ThreadSanitizer build, and the Windows build under Wine with
# its package (the zip users download, run unpacked by the end-to-end scripts).
# Exits non-zero when anything fails; every stage runs even after an earlier one failed.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh || exit 1
jobs=$(nproc)
failed=()
stage() {  # name, command...
  local name=$1; shift
  local t0=$SECONDS
  echo "==== $name"
  if "$@"; then echo "==== $name: ok ($((SECONDS - t0)) s)"; else echo "==== $name: FAILED"; failed+=("$name"); fi
}
build() { cmake --preset "$1" >/dev/null && cmake --build --preset "$1"; }
for p in native native-tsan; do
  stage "$p" bash -c "$(declare -f build); build $p && ctest --preset $p -j$jobs"
done
# The end-to-end scripts run the downloadable zip, unpacked: the package is made before the tests.
stage windows bash -c "$(declare -f build); build windows && cmake --build --preset windows --target package &&
  scripts/with-rig.sh ctest --preset windows -j$jobs"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all tests passed"
