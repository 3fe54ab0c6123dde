#!/bin/bash
# The hint that teaches a new user to dictate: after the first key is saved in the key window, the
# pill shows "Giữ Ctrl+Shift+Space trong lúc nói, thả ra là xong — hoặc bấm vào icon micro." for
# 6 s, in bold. Read off the screen at scale 1.0, and at 1.5 in a prefix of its own at 144 pixels
# per inch: the whole text is inside the pill, no letter within 8 px of either end (lib/pill.py).
# Screenshots in build/artifacts/first-run-hint-1.0.png and -1.5.png.
# Arguments: build folder, source folder.
# rig: own
# timeout: 360
set -u
build=$1
. "$(cd "$(dirname "$0")" && pwd)/lib/e2e.sh"

e2e_setup first_run_hint
trap 'desktop_cleanup; desktop_own_prefix_stop; mic_stop_all; stop_apisim; rm -rf "$work"' EXIT
hint="Giữ Ctrl+Shift+Space trong lúc nói, thả ra là xong — hoặc bấm vào icon micro."

key_window_open() { e2e_helper controls VozariKeyWindow >/dev/null; }
key_window() { timeout 10 xdotool search --onlyvisible --name '^Vozarí$' 2>/dev/null | head -1; }

# hint_at SCALE: a first start without a key in the current prefix; the key typed into the window
# that opens; the hint read off the screen.
hint_at() {
  local scale=$1 name=first-run-hint-$1 end
  desktop_fresh_data
  e2e_config '{"mode": "nguyen_van", "first_success_done": true}'
  desktop_screen_info || { e2e_fail "no work area at $scale: $(cat "$work/screen-info.err")"; return; }
  e2e_start_app "app-$scale" --exit-after 90
  desktop_wait_log 60 "Vozari da chay" || { e2e_fail "Vozari.exe did not start at $scale"; return; }
  e2e_pill_watch 60
  end=$((SECONDS + 30))
  until key_window_open || [ $SECONDS -ge $end ]; do sleep 0.2; done
  key_window_open || { e2e_fail "no key window at $scale"; return; }
  timeout 10 xdotool windowfocus --sync "$(key_window)" >/dev/null 2>&1
  sleep 0.5
  timeout 20 xdotool type --delay 15 "$E2E_KEY_GEMINI"
  timeout 10 xdotool key Return
  desktop_wait_log 30 "Da luu khoa gemini" || { e2e_fail "the key was not saved at $scale"; return; }
  e2e_wait_pill 10 "$hint" || e2e_fail "the pill never said the hint at $scale: $(e2e_pill_lines)"
  desktop_pill_wait "$name" done "$scale" 5 ||
    e2e_fail "the hint at $scale: $(tr '\n' ';' <"$work/$name.pill")"
  echo "at $scale: $(head -1 "$work/$name.pill") (screen $DESKTOP_AREA, $DESKTOP_DPI dpi)"
  desktop_stop "app-$scale" pillwatch
}

hint_at 1.0
desktop_own_prefix "$work/prefix-144" 144 || { e2e_fail "no prefix at 144 pixels per inch"; e2e_outcome; }
hint_at 1.5
[ "${DESKTOP_DPI:-}" = 144 ] || e2e_fail "Wine gave ${DESKTOP_DPI:-no} pixels per inch, not 144"
e2e_outcome
