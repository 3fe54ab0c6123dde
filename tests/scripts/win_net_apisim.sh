#!/usr/bin/env bash
# WinHTTP and both recognizers under Wine against the local service stand-in: plain HTTP,
# HTTPS with a test authority the prefix trusts, and a server whose authority it does not.
# Arguments: build folder, source folder. Runs inside a rig of its own (scripts/with-rig.sh): the
# test authority is added to that rig's prefix.
# rig: own
# cost: 60
# timeout: 600
set -uo pipefail
build="$1"
: "${VOZARI_WINE64:?run inside scripts/with-rig.sh}"
work=$(mktemp -d /tmp/vozari-net-apisim.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
die() { echo "win_net_apisim: $*" >&2; exit 1; }

# Two authorities: one the prefix will trust, one it never sees. Server names: localhost only.
make_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" -keyout "$work/$1.key" -out "$work/$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
make_server() {
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$work/$1.key" -out "$work/$1.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
    > "$work/$1.ext"
  openssl x509 -req -in "$work/$1.csr" -CA "$work/$2.pem" -CAkey "$work/$2.key" -CAcreateserial -days 2 \
    -extfile "$work/$1.ext" -out "$work/$1.pem" 2>/dev/null
}
make_ca ca "Vozari Test CA" && make_server server ca || die "openssl failed"
make_ca other "Vozari Untrusted CA" && make_server stranger other || die "openssl failed"
openssl x509 -in "$work/ca.pem" -outform DER -out "$work/ca.der" || die "openssl failed"

apisim="$build/apisim"
[ -x "$apisim" ] || die "no $apisim"
start_sim() {  # name cert key
  "$apisim" --port-file "$work/$1.ports" --cert "$work/$2.pem" --key "$work/$2.key" \
    >"$work/$1.log" 2>&1 </dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$work/$1.ports" ] && return 0; sleep 0.1; done
  die "apisim $1 did not start: $(cat "$work/$1.log")"
}
port() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$work/$1.ports" "$2"; }

winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }
timeout 60 "$VOZARI_WINE64" "$build/vozari-trust-ca.exe" "$(winpath "$work/ca.der")" \
  >"$work/trust.log" 2>&1 </dev/null || die "could not trust the test authority: $(cat "$work/trust.log")"

# Every case of the network binary runs here, and only here: a run that passes fewer cases than
# the sources hold (a filter gone wrong, a case skipped) fails. Most of the fault matrix's time is
# spent waiting for time-outs, so the cases run in SHARDS processes side by side (the test
# framework's own sharding: case k in shard k mod SHARDS), each against stand-ins of its own.
source="$2"
expected=$(cat "$source"/tests/winnet/*.cpp | grep -cE '^TEST(_F)?\(')
[ "$expected" -gt 0 ] || die "no cases found in $source/tests/winnet"
SHARDS=4
shard_pids=()
for ((i = 0; i < SHARDS; i++)); do
  start_sim "main$i" server
  start_sim "untrusted$i" stranger
  VOZARI_APISIM_HTTP="$(port "main$i" http)" VOZARI_APISIM_HTTPS="$(port "main$i" https)" \
    VOZARI_APISIM_UNTRUSTED="$(port "untrusted$i" https)" GTEST_TOTAL_SHARDS=$SHARDS GTEST_SHARD_INDEX=$i \
    timeout 540 "$VOZARI_WINE64" "$build/tests/kalvoora_winnet_tests.exe" >"$work/tests$i.log" 2>&1 </dev/null &
  shard_pids+=($!)
  pids+=($!)
done
rc=0
for ((i = 0; i < SHARDS; i++)); do
  wait "${shard_pids[$i]}"
  status=$?
  echo "---- shard $((i + 1)) of $SHARDS (exit status $status)"
  cat "$work/tests$i.log"
  [ $status -eq 0 ] || rc=$status
done
passed=$(cat "$work"/tests*.log | grep -c '^\[       OK \]')
echo "win_net_apisim: $passed of $expected cases passed in $SHARDS shards (exit status $rc)"
[ $rc -eq 0 ] || exit 1
cat "$work"/tests*.log | grep -q '^\[  SKIPPED \]' && die "a case was skipped"
[ "$passed" -eq "$expected" ] || die "$passed cases passed, the sources hold $expected"
exit 0
