#!/usr/bin/env bash
# The standalone application in a real X server (Xvfb): it starts without any
# audio device and with JACK's dummy driver, opens a file from its command line,
# shows its 860x600 window with the interface drawn on the background colour,
# and keeps its work folder private. Usage: app_window.sh LARIMO-binary none|jack
set -euo pipefail
app="$1"; audio="$2"

work="$(mktemp -d)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A display of our own; Xvfb picks a free number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$work/display")"

if [ "$audio" = jack ]; then
    # A fixed name: JACK registers servers in shared memory and allows only a few at once.
    export JACK_DEFAULT_SERVER="larimo-test-app" JACK_NO_AUDIO_RESERVATION=1
    jackd --no-realtime -d dummy -r 48000 -p 512 >"$work/jackd.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.05; done
    jack_lsp >/dev/null 2>&1 || fail "jackd did not start"
fi

mkdir "$work/tmp"
sox -n -r 48000 -c 1 "$work/take one.wav" synth 1 sine 440
TMPDIR="$work/tmp" "$app" "\"$work/take one.wav\"" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)

window=""
for _ in $(seq 200); do
    window="$(xdotool search --name '^LARIMO by KESTRO$' 2>/dev/null | head -1 || true)"
    [ -n "$window" ] && break
    kill -0 "$app_pid" 2>/dev/null || fail "the application exited: $(cat "$work/app.log")"
    sleep 0.05
done
[ -n "$window" ] || fail "no window"

geometry="$(xdotool getwindowgeometry "$window" | awk '/Geometry/ {print $2}')"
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
bar="$(pixel 430 232)"
[ $((16#${bar:1:2})) -gt 192 ] && [ $((16#${bar:3:2})) -lt 96 ] || fail "the Enhance button is not ready (bar pixel $bar)"

if [ "$audio" = jack ]; then
    jack_lsp -c | grep -A1 '^LARIMO:out_1' | grep -q 'system:playback_1' \
        || fail "the application's output is not connected to JACK: $(jack_lsp -c | tr '\n' ' ')"
fi

kill -0 "$app_pid" || fail "the application died"
echo "ok: window $geometry, audio $audio"
