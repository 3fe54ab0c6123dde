#!/usr/bin/env bash
# Vozari.exe as a user starts it: exit statuses, the files of a first start, the console output
# of a windowed program, and developer mode in a source build.
# rig: own
set -uo pipefail
build=$1; src=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
run() {  # expected-status, exe, args... ; output in $work/out, $work/err
  local want=$1 exe=$2; shift 2
  # Wine sets APPDATA from its own profile; cmd's "set" gives the program ours.
  timeout 60 "$VOZARI_WINE64" cmd /c "set APPDATA=$(winpath "$appdata")&& $(winpath "$exe") $*" \
    >"$work/out" 2>"$work/err" </dev/null
  local rc=$?
  [ "$rc" -eq "$want" ] || fail "$(basename "$exe") $*: status $rc, expected $want; $(head -c 400 "$work/err")"
}

# A first start under a fresh APPDATA (with Vietnamese in the path).
appdata="$work/Người dùng/Roaming"
mkdir -p "$appdata"
data="$appdata/Vozari"
t0=$SECONDS
run 0 "$build/Vozari.exe" --exit-after 1
[ $((SECONDS - t0)) -lt 30 ] || fail "--exit-after 1 took $((SECONDS - t0)) s"
cmp -s "$data/config.json" "$src/tests/data/first-start-config.json" || fail "config.json differs from the first-start file"
log="$data/vozari.log"
grep -q $'INFO kalvoora: Vozari da chay (du lieu: APPDATA, bo nghe: gemini, nguon khoa: dpapi, phim tat: ctrl+shift+space, che do: viet_gon, co khoa: False)\r$' "$log" \
  || fail "start line missing: $(cat "$log")"
tail -1 "$log" | grep -q $'INFO kalvoora: Vozari da thoat\r$' || fail "end line missing: $(tail -2 "$log")"
grep -q "^[0-9]\{4\}-[0-9][0-9]-[0-9][0-9] [0-9:]\{8\},[0-9]\{3\} INFO" "$log" || fail "log line format"

# An unknown argument is ignored.
run 0 "$build/Vozari.exe" --foo --exit-after 0.5
[ "$(grep -c 'Vozari da thoat' "$log")" -eq 2 ] || fail "--foo run did not start and end normally"

# An address override that would send keys and audio over plain HTTP to another machine is
# ignored and told once at start; the stand-in's kind of address (this machine) is used quietly.
: >"$log"
VOZARI_GEMINI_BASE_URL=http://example.invalid VOZARI_OPENAI_BASE_URL=http://127.0.0.1:9/v1 \
  run 0 "$build/Vozari.exe" --exit-after 3
warnings=$(grep -c "Bo qua dia chi thay the khong an toan" "$log")
[ "$warnings" -eq 1 ] || fail "$warnings warnings about the address overrides: $(cat "$log")"
grep -q $'WARNING kalvoora: Bo qua dia chi thay the khong an toan: http://example.invalid\r$' "$log" ||
  fail "no warning about http://example.invalid: $(cat "$log")"

# The usage goes to the console (here: the streams the shell handed over).
run 0 "$build/Vozari.exe" --help
grep -q "kalvo-ora" "$work/out" || fail "--help printed no usage: $(cat "$work/out")"
grep -q "(de thu) tu thoat sau N giay" "$work/out" || fail "--help lacks the --exit-after text"
run 2 "$build/Vozari.exe" --exit-after x
grep -q "kalvo-ora" "$work/err" || fail "--exit-after x: no usage on standard error"
run 2 "$build/Vozari.exe" --test-key-check maybe
grep -q "maybe" "$work/err" || fail "--test-key-check maybe: no error text"

# A source build with a .env in its source root runs in developer mode, with its data there.
root="$build/source-build-root"
rm -rf "$root"; mkdir -p "$root"
printf 'OPENAI_API_KEY=sk-devkey-0123456789\r\n' >"$root/.env"
run 0 "$build/VozariSourceBuild.exe" --exit-after 0.5
grep -q "du lieu: canh ma nguon, bo nghe: openai, nguon khoa: env, .*co khoa: True" "$root/vozari.log" \
  || fail "developer-mode start line: $(cat "$root/vozari.log" 2>/dev/null)"
grep -q "Bo nghe mac dinh: gemini -> openai (da co khoa OpenAI)" "$root/vozari.log" || fail "default provider switch not logged"
grep -q "sk-devkey" "$root/vozari.log" && fail "the key reached the log"
[ -f "$root/config.json" ] || fail "developer-mode config.json not in the source root"
rm -rf "$root"

[ $fails -eq 0 ] && echo "all checks passed"
exit $fails
