# Sourced by the scripted tests that count their failures and end with a verdict.
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# checks_begin NAME: ends the script unless it runs inside the rig, and makes $work, a scratch
# folder /tmp/NAME.XXXXXX removed when the script exits.
checks_begin() {
  [ -n "${VOZARI_RIG_DIR:-}" ] || { echo "FAIL: run inside scripts/with-rig.sh"; exit 1; }
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

# checks_left_running GLOB...: the processes of this rig's prefix whose command line matches one
# of the globs, as "PID: COMMAND; " (nothing when none is left).
checks_left_running() {
  local p cmd glob left=""
  for p in /proc/[0-9]*; do
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    cmd=$(tr '\0' ' ' 2>/dev/null <"$p/cmdline")
    for glob in "$@"; do
      # shellcheck disable=SC2053  # a glob on purpose
      if [[ $cmd == $glob ]]; then left+="${p#/proc/}: $cmd; "; break; fi
    done
  done
  printf '%s' "$left"
}
