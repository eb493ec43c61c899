#!/usr/bin/env bash
# The standalone application as a user drives it, against JACK's dummy driver:
# open a recording from the command line, click Enhance Audio, wait for the
# render, click PLAY, then BEFORE. jack_rec records what the application sends
# to the device; the test binary checks the recording against the render and
# the source, sample by sample.
# Usage: app_preview_jack.sh LARIMO-binary larimo_tests-binary
set -euo pipefail
app="$1"; tests="$2"
source "$(dirname "${BASH_SOURCE[0]}")/servers.sh"
trap 'echo "FAIL: command at line $LINENO" >&2' ERR

start_xvfb
start_jack larimo-test-app-preview sync

mkdir "$work/tmp"
espeak-ng -s 160 -w "$work/voice.wav" "Welcome back to the show. Today: voices at home."
sox "$work/voice.wav" -r 48000 -c 2 -b 24 "$work/talk.wav" pad 0.3 0.3
TMPDIR="$work/tmp" "$app" "$work/talk.wav" >"$work/app.log" 2>&1 &
pids+=($!)

# The window, once it is there and stays: the framework may replace the
# first window of that name while it starts.
window=""
position=""
for _ in $(seq 200); do
    window="$(xdotool search --name '^LARIMO by KESTRO$' 2>/dev/null | tail -1 || true)"
    if [ -n "$window" ]; then
        position="$(xdotool getwindowgeometry "$window" 2>/dev/null | awk '/Position/ {split($2, p, ","); print p[1], p[2]}' || true)"
        [ -n "$position" ] && break
    fi
    sleep 0.05
done
[ -n "$position" ] || fail "no window"
read -r wx wy <<<"$position"
click() { xdotool mousemove $((wx + $1)) $((wy + $2)) click 1; }

sleep 0.5
click 430 263  # Enhance Audio
result=""
for _ in $(seq 600); do
    result="$(find "$work/tmp" -name 'talk_LARIMO.wav' 2>/dev/null | head -1)"
    [ -n "$result" ] && break
    sleep 0.05
done
[ -n "$result" ] || fail "no render: $(cat "$work/app.log")"
cp "$result" "$work/render.wav"
sleep 0.5  # the next display tick shows the preview controls

# A ring of 2^19 frames (about 11 s): longer than the recording, so that a
# busy machine cannot make jack_rec drop samples before its disk thread runs.
jack_rec -f "$work/played.wav" -d 6 -b 32 -B 524288 LARIMO:out_1 LARIMO:out_2 >"$work/rec.log" 2>&1 &
rec=$!
for _ in $(seq 100); do
    jack_lsp -c 2>/dev/null | grep -A1 '^jackrec:input2' | grep -q 'LARIMO:out_2' && break
    sleep 0.02
done

click 569 554  # PLAY (the result, AFTER, is selected)
sleep 1
click 670 554  # BEFORE
wait "$rec" || fail "jack_rec failed: $(cat "$work/rec.log")"
! grep -qi overrun "$work/rec.log" || fail "jack_rec lost samples: $(cat "$work/rec.log")"

LARIMO_PLAYED="$work/played.wav" LARIMO_RENDER="$work/render.wav" LARIMO_SOURCE="$work/talk.wav" \
    "$tests" --gtest_filter='AppPreviewRecording.*'
