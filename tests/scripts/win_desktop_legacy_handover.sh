#!/usr/bin/env bash
# Vozari.exe takes over from its predecessor under Wine. A stand-in KalvoOra.exe that only holds
# the predecessor's mutex is running: Vozari.exe ends it with the system's taskkill (never the
# taskkill.exe planted beside it), holds both of the predecessor's names so that a stand-in
# started later ends itself, and moves a prepared %APPDATA%\KalvoOra (a DPAPI key written in
# this prefix, settings, history, a link to a folder outside) into its own folder before it
# loads the settings. A stand-in that cannot be ended gives the message box, status 0 and no
# migration. The message box takes the display's focus, hence a desktop script.
# Arguments: build folder, source folder.
# rig: own
set -uo pipefail
build=$1
[ -n "${VOZARI_WINE64:-}" ] && [ -n "${WINEPREFIX:-}" ] || { echo "run inside scripts/with-rig.sh"; exit 1; }
stub=$build/tools/legacystub/legacystub.exe
planted=$build/tools/legacystub/planted.exe
for f in "$stub" "$planted"; do [ -f "$f" ] || { echo "missing $f"; exit 1; }; done
. "$(cd "$(dirname "$0")" && pwd)/lib/desktop.sh"

work=$(mktemp -d /tmp/vozari-handover.XXXXXX)
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    # Vozari.exe runs under cmd, one process further down: found by its path, ended by its id.
    for pid in $(ps -eo pid=,args= | awk -v w="$work" 'index($0, w) && /\.exe/ {print $1}'); do
        kill "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
desktop_unpack  # the downloaded program, unpacked
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
running() { local st; st=$(ps -o stat= -p "$1" 2>/dev/null) && [ -n "$st" ] && [[ $st != Z* ]]; }
# Waits for a child to end, at most `seconds`; gives its status, or 124 when it still runs.
wait_pid() {  # pid seconds
    local end=$((SECONDS + $2))
    while running "$1"; do
        [ $SECONDS -ge "$end" ] && return 124
        sleep 0.1
    done
    wait "$1"
}
wait_for() {  # seconds command...
    local end=$((SECONDS + $1)); shift
    until "$@" 2>/dev/null; do
        [ $SECONDS -ge "$end" ] && return 1
        sleep 0.2
    done
}
# A stand-in in the background; its process id in STUB_PID. Output to files, never a pipe.
start_stub() {  # exe output-name args...
    local exe=$1 out=$2; shift 2
    timeout 120 "$VOZARI_WINE64" "$exe" "$@" >"$work/$out.out" 2>&1 </dev/null &
    STUB_PID=$!
    PIDS+=("$STUB_PID")
}
# Vozari.exe with our APPDATA (Wine sets its own; cmd's "set" gives the program ours).
start_vozari() {  # appdata exe args...
    local appdata=$1 exe=$2; shift 2
    timeout 120 "$VOZARI_WINE64" cmd /c "set APPDATA=$(winpath "$appdata")&& $(winpath "$exe") $*" \
        >"$work/vozari.out" 2>&1 </dev/null &
    VOZARI_PID=$!
    PIDS+=("$VOZARI_PID")
}
# The app folder a user unpacked: the download's Vozari.exe and assets, and a planted
# taskkill.exe.
make_app() {  # folder
    mkdir -p "$1"
    cp -r "$DESKTOP_APP/." "$1/"
    cp "$planted" "$1/taskkill.exe"
}
checksums() { (cd "$1" && find . -type f -exec md5sum {} + | sort); }

# ---- a predecessor that ends when killed ----
appdata=$work/A/Roaming
old=$appdata/KalvoOra
new=$appdata/Vozari
mkdir -p "$old" "$work/A/old-program" "$work/outside"
make_app "$work/A/app"
timeout 60 "$VOZARI_WINE64" "$stub" --write-key "$(winpath "$old/openai-key.bin")" sk-kalvo-migrated-0001 \
    >"$work/write-key.out" 2>&1 </dev/null || fail "could not write the DPAPI key file"
head -c 8 "$old/openai-key.bin" | od -An -tx1 | tr -d ' \n' | grep -q '^01000000' || fail "the key file is no DPAPI blob"
printf '{\r\n  "mode": "nguyen_van",\r\n  "provider": "openai",\r\n  "provider_explicit": true\r\n}\r\n' >"$old/config.json"
printf '2024-05-01 08:00:00 | Nguyên văn · OpenAI | xin chào từ Kalvo Ora\r\n' >"$old/history.txt"
printf 'old log\r\n' >"$old/kalvoora.log"
printf 'giữ lại\n' >"$work/outside/keep.txt"
ln -s "$work/outside" "$old/Documents"  # a link to a folder of the user's own, outside
cp "$old/openai-key.bin" "$work/key.orig"
cp "$old/history.txt" "$work/history.orig"

cp "$stub" "$work/A/old-program/KalvoOra.exe"
start_stub "$work/A/old-program/KalvoOra.exe" first --seconds 60 --ready "$(winpath "$work/A/ready")"
first=$STUB_PID
wait_for 30 test -f "$work/A/ready" || fail "the stand-in did not start"

start_vozari "$appdata" "$work/A/app/Vozari.exe" --exit-after 15
log=$new/vozari.log
wait_for 60 grep -q "Vozari da chay" "$log" || fail "Vozari.exe did not start: $(cat "$log" 2>/dev/null)"
# It was told to wait 60 s: ending within these 20 s means it was killed.
wait_pid "$first" 20
[ $? -ne 124 ] || fail "the stand-in KalvoOra.exe still runs"

# Both names are held: a predecessor started now finds its mutex and ends itself (status 3).
for name in 'Local\KalvoOra_SingleInstance' 'Local\KalvoOra_SingleInstance_v1'; do
    start_stub "$stub" later --name "$name" --seconds 30
    wait_pid "$STUB_PID" 30
    status=$?
    [ "$status" -eq 3 ] || fail "a stand-in on $name started after Vozari.exe: status $status, expected 3"
done
running "$VOZARI_PID" || fail "Vozari.exe ended before the later stand-ins were tried"
wait_pid "$VOZARI_PID" 60
status=$?
[ "$status" -eq 0 ] || fail "Vozari.exe: status $status, expected 0; $(head -c 300 "$work/vozari.out")"

grep -q $'INFO kalvoora.legacy: Ban cu Kalvo Ora dang chay -> tat\r$' "$log" || fail "no kill line"
grep -q "Khong tat duoc" "$log" && fail "taskkill did not run: $(grep 'Khong tat duoc' "$log")"
grep -q $'INFO kalvoora.legacy: Da chuyen 3 file du lieu tu Kalvo Ora sang Vozari\r$' "$log" || fail "no count line"
grep -q $'INFO kalvoora: Chuyen du lieu tu Kalvo Ora: migrated\r$' "$log" || fail "no result line"
grep -q "bo nghe: openai, nguon khoa: dpapi, phim tat: ctrl+shift+space, che do: nguyen_van, co khoa: True)" "$log" \
    || fail "not started with the migrated settings and key: $(grep 'Vozari da chay' "$log")"
grep -q "sk-kalvo" "$log" && fail "the key reached the log"
[ -e "$work/A/app/planted-ran.txt" ] && fail "the taskkill.exe planted beside Vozari.exe was run"
# Wine cannot remove a link to a folder that is not empty (RemoveDirectoryW gives 145 where
# Windows removes the link): the link may stay, alone, and is never followed.
if [ -e "$old" ] || [ -L "$old/Documents" ]; then
    [ "$(ls -A "$old")" = "Documents" ] && [ -L "$old/Documents" ] \
        || fail "the old folder holds more than the link: $(ls -A "$old")"
fi
[ "$(cat "$work/outside/keep.txt" 2>/dev/null)" = "giữ lại" ] || fail "removing the old folder went through the link"
cmp -s "$new/openai-key.bin" "$work/key.orig" || fail "key file differs after the move"
cmp -s "$new/history.txt" "$work/history.orig" || fail "history differs after the move"
[ "$(od -An -c "$new/.migrated-from-kalvoora" | tr -s ' ' | tr -d '\n')" = \
  "$(printf 'Du lieu da chuyen tu %%APPDATA%%\\KalvoOra\r\n' | od -An -c | tr -s ' ' | tr -d '\n')" ] \
    || fail "marker text: $(od -c "$new/.migrated-from-kalvoora" | head -3)"
[ -e "$new/Documents" ] && fail "the link was copied"

# ---- a predecessor that cannot be ended (it runs under a name taskkill does not match) ----
appdata=$work/B/Roaming
old=$appdata/KalvoOra
new=$appdata/Vozari
mkdir -p "$old" "$work/B/old-program"
make_app "$work/B/app"
printf '{\r\n  "mode": "nguyen_van"\r\n}\r\n' >"$old/config.json"
printf '2024-05-01 08:00:00 | Nguyên văn · Gemini | còn ở chỗ cũ\r\n' >"$old/history.txt"
before=$(checksums "$old")
cp "$stub" "$work/B/old-program/KalvoOraKeeper.exe"
start_stub "$work/B/old-program/KalvoOraKeeper.exe" keeper --seconds 90 --ready "$(winpath "$work/B/ready")"
keeper=$STUB_PID
wait_for 30 test -f "$work/B/ready" || fail "the keeper did not start"

start_vozari "$appdata" "$work/B/app/Vozari.exe" --exit-after 30
start_stub "$stub" closer --close-box 60 "$(winpath "$work/B/box.txt")"
wait_pid "$STUB_PID" 70
status=$?
[ "$status" -eq 0 ] || fail "no message box was closed (status $status)"
wait_pid "$VOZARI_PID" 30
status=$?
[ "$status" -eq 0 ] || fail "Vozari.exe after the message box: status $status, expected 0"
box=$(tr -d '\r' <"$work/B/box.txt" 2>/dev/null)
grep -qx "Vozarí" <<<"$box" || fail "message box title: $box"
grep -qx "Bản cũ Kalvo Ora vẫn đang chạy." <<<"$box" || fail "message box text: $box"
grep -qx "Bấm chuột phải vào icon micro của Kalvo Ora → Thoát, rồi mở lại Vozarí." <<<"$box" \
    || fail "message box second line: $box"
log=$new/vozari.log
grep -q $'INFO kalvoora: Ban cu Kalvo Ora van dang chay (khong tat duoc) -> thoat\r$' "$log" \
    || fail "no still-running line: $(cat "$log")"
grep -q "Vozari da chay\|Chuyen du lieu\|Da chuyen" "$log" && fail "went on after the message box"
[ "$before" = "$(checksums "$old")" ] || fail "the old folder changed"
[ "$(ls -A "$new")" = "vozari.log" ] || fail "the new folder holds more than the log: $(ls -A "$new")"
[ -e "$work/B/app/planted-ran.txt" ] && fail "the planted taskkill.exe was run"
running "$keeper" || fail "the keeper should still run (nothing could end it)"
kill "$keeper" 2>/dev/null

[ $fails -eq 0 ] && echo "all checks passed"
exit $fails
