# Sourced by the scripts that talk to the service stand-in: start_apisim WORKDIR starts it on
# free ports (written to WORKDIR/ports as JSON), sets $apisim_pid and $apisim_port, and arranges
# for it to be stopped by its process id when the script exits.
apisim_pid=""
stop_apisim() {
  [ -n "$apisim_pid" ] || return 0
  kill "$apisim_pid" 2>/dev/null
  for _ in $(seq 1 30); do kill -0 "$apisim_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$apisim_pid" 2>/dev/null
}
start_apisim() {  # build folder, work folder
  trap stop_apisim EXIT
  "$1/apisim" --port-file "$2/ports" >"$2/apisim.log" 2>&1 </dev/null &
  apisim_pid=$!
  for _ in $(seq 1 100); do [ -s "$2/ports" ] && break; sleep 0.1; done
  [ -s "$2/ports" ] || { echo "apisim did not start: $(cat "$2/apisim.log")"; return 1; }
  apisim_port="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["http"])' "$2/ports")"
  apisim_url="http://127.0.0.1:$apisim_port"
}
# apisim_script '[{"endpoint": …}, …]': appended to the stand-in's answer queues.
apisim_script() {
  python3 - "$apisim_url" "$1" <<'PY'
import sys, urllib.request
req = urllib.request.Request(f"{sys.argv[1]}/_sim/script", sys.argv[2].encode(),
                             {"Content-Type": "application/json"})
urllib.request.urlopen(req, timeout=10).read()
PY
}
