#!/usr/bin/env bash
# The standalone application in a real X server (Xvfb): it starts without any
# audio device and with JACK's dummy driver, opens a file from its command line,
# shows its 860x600 window with the interface drawn on the background colour,
# and keeps its work folder private; without audio, once a file is enhanced,
# it says so where the preview would be and opens the device settings.
# Usage: app_window.sh LARIMO-binary none|jack
set -euo pipefail
app="$1"; audio="$2"
source "$(dirname "${BASH_SOURCE[0]}")/servers.sh"

start_xvfb
[ "$audio" = jack ] && start_jack larimo-test-app

mkdir "$work/tmp"
espeak-ng -w "$work/take one.wav" "One take, recorded at home, to be enhanced."
TMPDIR="$work/tmp" "$app" "\"$work/take one.wav\"" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)

# The window, once it is there and stays: the framework may replace the
# first window of that name while it starts.
window=""
geometry=""
for _ in $(seq 200); do
    window="$(xdotool search --name '^LARIMO by KESTRO$' 2>/dev/null | tail -1 || true)"
    if [ -n "$window" ]; then
        geometry="$(xdotool getwindowgeometry "$window" 2>/dev/null | awk '/Geometry/ {print $2}' || true)"
        [ -n "$geometry" ] && break
    fi
    kill -0 "$app_pid" 2>/dev/null || fail "the application exited: $(cat "$work/app.log")"
    sleep 0.05
done
[ -n "$window" ] || fail "no window"
[ "$geometry" = 860x600 ] || fail "window is $geometry, not 860x600"

folder="$(find "$work/tmp" -maxdepth 1 -name 'LARIMO-work-*' | head -1)"
[ -n "$folder" ] || fail "no work folder"
[ "$(stat -c %a "$folder")" = 700 ] || fail "work folder is not private"

sleep 0.5
import -window root "$work/shot.png"
read -r wx wy < <(xdotool getwindowgeometry "$window" | awk '/Position/ {split($2, p, ","); print p[1], p[2]}')
pixel() { convert "$work/shot.png" -crop "1x1+$((wx + $1))+$((wy + $2))" -depth 8 txt:- | grep -o '#[0-9A-F]\{6\}'; }
# Between the input meter and the centre panel: the background.
[ "$(pixel 120 200)" = "#050607" ] || fail "the gap beside the meter is $(pixel 120 200), not the background colour"
# The file from the command line is loaded: the Enhance button's level bars are
# red (ready), not grey (no file).
bar="$(pixel 430 256)"
[ $((16#${bar:1:2})) -gt 192 ] && [ $((16#${bar:3:2})) -lt 96 ] || fail "the Enhance button is not ready (bar pixel $bar)"

# A closed dialog leaves nothing behind: open the file chooser from the drop
# zone, close it with Escape, and without moving the mouse the window is drawn
# as before (but for the drop zone's hover), not with the dialog still on it.
xdotool mousemove $((wx + 108)) $((wy + 518)) click 1
for _ in $(seq 100); do xdotool search --name '^Choose a podcast' >/dev/null 2>&1 && break; sleep 0.05; done
xdotool search --name '^Choose a podcast' >/dev/null 2>&1 || fail "the drop zone opened no chooser"
sleep 0.5
xdotool key Escape
for _ in $(seq 100); do xdotool search --name '^Choose a podcast' >/dev/null 2>&1 || break; sleep 0.05; done
sleep 0.5
import -window root "$work/closed.png"
changed="$(compare -metric AE -crop "860x600+$wx+$wy" "$work/shot.png" "$work/closed.png" null: 2>&1 || true)"
[ "${changed%% *}" -lt 2000 ] || fail "after the dialog closed $changed pixels of the window still differ"

if [ "$audio" = jack ]; then
    jack_lsp -c | grep -A1 '^LARIMO:out_1' | grep -q 'system:playback_1' \
        || fail "the application's output is not connected to JACK: $(jack_lsp -c | tr '\n' ' ')"
fi

if [ "$audio" = none ]; then
    # Enhance; when it is done, the warning where the preview would be, and
    # its button opens the device settings.
    xdotool mousemove $((wx + 430)) $((wy + 278)) click 1
    warned=0
    for _ in $(seq 100); do
        import -window root "$work/done.png"
        warned="$(convert "$work/done.png" -crop "226x32+$((wx + 466))+$((wy + 538))" -fuzz 20% -fill white \
            -opaque '#FFB020' -fill black +opaque white -format '%[fx:mean>0.02]' info:)"
        [ "$warned" = 1 ] && break
        sleep 0.1
    done
    [ "$warned" = 1 ] || fail "no notice of the missing audio output after enhancing"
    xdotool mousemove $((wx + 770)) $((wy + 554)) click 1
    for _ in $(seq 100); do xdotool search --name '^Audio output$' >/dev/null 2>&1 && break; sleep 0.05; done
    xdotool search --name '^Audio output$' >/dev/null 2>&1 || fail "AUDIO SETTINGS opened no device settings"
fi

kill -0 "$app_pid" || fail "the application died"
echo "ok: window $geometry, audio $audio"
