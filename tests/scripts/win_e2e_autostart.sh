#!/bin/bash
# "Tự mở khi bật máy" from the tray menu writes the Run value with the launch command: the
# unpacked Vozari.exe's quoted path and --autostart. A start by the user shows for 4 s that the
# program runs; quit from the tray, then that command, run from the system folder as Windows runs
# it at logon, starts the program again without a word; a second toggle removes the value.
# Arguments: build folder, source folder.
# rig: own
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

RUN_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
run_value() {  # the Vozari value's data, or nothing
  timeout 30 "$VOZARI_WINE64" reg query "$RUN_KEY" /v Vozari </dev/null 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *Vozari *REG_SZ *//p'
}
drop_run_value() {
  timeout 30 "$VOZARI_WINE64" reg delete "$RUN_KEY" /v Vozari /f </dev/null >/dev/null 2>&1
}

e2e_setup autostart
trap 'drop_run_value; desktop_cleanup; mic_stop_all; stop_apisim; rm -rf "$work"' EXIT
drop_run_value
e2e_config '{"mode": "nguyen_van", "first_success_done": true}'
e2e_save_key gemini
running="Vozarí đang chạy — giữ Ctrl+Shift+Space để nói"
e2e_pill_watch 140  # from before the start: the word it shows lasts 4 s
e2e_start_app --exit-after 150
e2e_wait_started
e2e_wait_pill 10 "$running" || e2e_fail "a start by the user did not say that the program runs"
e2e_notepad

e2e_tray_pick "Tự mở khi bật máy"
desktop_wait_log 10 "Bat tu mo khi bat may" || e2e_fail "no switch-on line"
command=$(run_value)
[ "$command" = "\"$(desktop_winpath "$E2E_EXE")\" --autostart" ] || e2e_fail "the Run value holds '$command'"

# Thoát (the greyed retry row is a row too), then the logon command.
e2e_tray_pick "Thoát"
desktop_wait_exit vozari 30 || e2e_fail "Vozari.exe did not end after Thoát"
[ "${DESKTOP_STATUS:-}" = 0 ] || e2e_fail "Vozari.exe ended with status ${DESKTOP_STATUS:-none}"
exe=${command#\"}
exe=${exe%%\"*}
argument=${command##*\" }
: >"$work/pill.txt"
(cd "$E2E_CWD" && exec "$VOZARI_WINE64" "$exe" $argument --exit-after 60 </dev/null >"$work/logon.out" 2>&1) &
DESKTOP_PIDS[logon]=$!
desktop_wait_count 60 "Vozari da chay" 2 || e2e_fail "the Run value's command did not start the program"
sleep 2
e2e_pill_lines | grep -qF "đang chạy" && e2e_fail "a start at logon showed '$(e2e_pill_lines)'"

sleep 1
e2e_tray_pick "Tự mở khi bật máy"
desktop_wait_log 10 "Tat tu mo khi bat may" || e2e_fail "no switch-off line"
[ -z "$(run_value)" ] || e2e_fail "the Run value stayed: $(run_value)"
e2e_outcome
