#!/usr/bin/env bash
# Runs every test: installs what is missing, then builds and tests the native build (under
# AddressSanitizer + UBSan), the ThreadSanitizer build, and the Windows build under Wine with
# its package (the zip users download, run unpacked by the end-to-end scripts).
# Exits non-zero when anything fails; every stage runs even after an earlier one failed.
#   scripts/test.sh [STAGE...]   only the stages named (native, native-tsan, windows)
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh || exit 1
jobs=$(nproc)
failed=()
wanted=("$@")
stage() {  # name, command...
  local name=$1; shift
  [ ${#wanted[@]} -eq 0 ] || [[ " ${wanted[*]} " == *" $name "* ]] || return 0
  local t0=$SECONDS
  echo "==== $name"
  if "$@"; then echo "==== $name: ok ($((SECONDS - t0)) s)"; else echo "==== $name: FAILED"; failed+=("$name"); fi
}
build() { cmake --preset "$1" >/dev/null && cmake --build --preset "$1"; }
# slowest REPORT: the ten slowest tests of ctest's JUnit report.
slowest() {
  python3 - "$1" <<'PY'
import sys, xml.etree.ElementTree as ET
try:
    cases = list(ET.parse(sys.argv[1]).getroot().iter("testcase"))
except (OSError, ET.ParseError) as e:
    sys.exit(f"no test report: {e}")
print("the ten slowest tests:")
for seconds, name in sorted(((float(c.get("time", 0)), c.get("name")) for c in cases), reverse=True)[:10]:
    print(f"  {seconds:6.1f} s  {name}")
PY
}
for p in native native-tsan; do
  stage "$p" bash -c "$(declare -f build); build $p && ctest --preset $p -j$jobs"
done
# The end-to-end scripts run the downloadable zip, unpacked: the package is made before the tests.
# The tests that need the desktop each run in a rig of their own (a display, a Wine prefix and
# PulseAudio; tests/CMakeLists.txt), side by side: one a core, and no more than the memory holds
# (a rig running Vozari.exe and Notepad was measured at 160 MB; MEM_PER_RIG leaves room to spare).
MEM_PER_RIG=400
win_jobs=$(awk -v j="$jobs" -v per=$MEM_PER_RIG '/^MemAvailable:/ {
  n = int($2 / 1024 / per); print (n < 1 ? 1 : (n < j ? n : j)) }' /proc/meminfo)
report=$PWD/build/windows/ctest-windows.xml
stage windows bash -c "$(declare -f build slowest); build windows && cmake --build --preset windows --target package &&
  { rm -f '$report'; scripts/with-rig.sh ctest --preset windows -j${win_jobs:-$jobs} --output-junit '$report'
    rc=\$?; slowest '$report'; exit \$rc; }"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all tests passed"
