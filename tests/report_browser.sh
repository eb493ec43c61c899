#!/usr/bin/env bash
# The visual report in a real browser: headless Chromium opens the pages of a
# 30-second and a three-hour recording from disk, its DOM must hold the
# figures of the JSON report, and its screenshot must show the charts (not a
# blank page). Usage: report_browser.sh larimo-binary [screenshot-folder]
set -euo pipefail
larimo="$1"; shots="${2:-}"
source "$(dirname "${BASH_SOURCE[0]}")/servers.sh"
trap 'echo "FAIL: command at line $LINENO" >&2' ERR

browse() {  # browse PAGE ARGS...: chromium on a page from disk, with a profile of its own
    local page="$1"; shift
    timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir="$work/profile" --hide-scrollbars "$@" "file://$page" 2>>"$work/chromium.log"
}

# A figure as the page shows it: the JSON's value with one decimal and a minus sign.
shown() {
    grep -o "\"$2\":[^,}]*" "$1" | cut -d: -f2 \
        | awk '{ t = sprintf("%.1f", $1); if (t ~ /^-/ && t != "-0.0") t = "\342\210\222" substr(t, 2); sub(/^-/, "", t); print t }'
}

check_page() {  # check_page NAME: the page NAME.html of the JSON report NAME.json
    local name="$1" page="$work/$1.html"
    xmllint --noout "$page" || fail "$name: the page is not well-formed"
    local size; size=$(stat -c %s "$page")
    [ "$size" -lt 1048576 ] || fail "$name: the page is $size bytes"

    browse "$page" --dump-dom >"$work/$name.dom"
    for key in loudnessLufs sourceLoudnessLufs speechLevelDb noiseFloorDb residualNoiseDb; do
        local value; value="$(shown "$work/$name.json" "$key")"
        grep -q "data-key=\"$key\"[^>]*>$value" "$work/$name.dom" || fail "$name: $key is not $value in the browser's DOM"
    done
    [ "$(grep -o '<svg' "$work/$name.dom" | wc -l)" -eq 7 ] || fail "$name: the browser does not see seven charts"

    browse "$page" --window-size=1100,2400 --screenshot="$work/$name.png" >/dev/null
    # Not blank: charts in many colours, and the result's waveform blue among them.
    local colours; colours=$(convert "$work/$name.png" -format '%k' info:)
    [ "$colours" -gt 200 ] || fail "$name: the screenshot has only $colours colours"
    convert "$work/$name.png" -fill black +opaque '#1f6fb2' -fill white -opaque '#1f6fb2' -format '%[fx:mean]' info: \
        | awk '{ exit !($1 > 0.005) }' || fail "$name: no result waveform in the screenshot"
    [ -n "$shots" ] && cp "$work/$name.png" "$shots/"
    echo "$name: $size bytes, $colours colours"
}

# 30 seconds: two voices over hum and hiss.
"$(dirname "${BASH_SOURCE[0]}")/../scripts/make-demo.sh" "$work/show.wav" >/dev/null
"$larimo" --quiet --json --report "$work/show.html" -o "$work/show_out.wav" "$work/show.wav" >"$work/show.json"
check_page show

# Three hours: a sentence over and over in a little hiss, 8 kHz mono.
espeak-ng -s 150 -w "$work/voice.wav" "Welcome back to the show. Today we talk about recording voices at home."
sox "$work/voice.wav" -r 8000 -c 1 "$work/phrase.wav" pad 0.5 1.5
repeats=$(awk -v len="$(soxi -D "$work/phrase.wav")" 'BEGIN { print int(10800 / len) + 1 }')
sox -m "|sox $work/phrase.wav -p repeat $repeats" "|sox -n -r 8000 -c 1 -p synth 3:00:00 whitenoise vol 0.003" \
    "$work/long3h.wav" trim 0 3:00:00
"$larimo" --quiet --json --report "$work/long3h.html" -o "$work/long3h_out.wav" "$work/long3h.wav" >"$work/long3h.json"
grep -q '>3:00:00<' "$work/long3h.html" || fail "long3h: the time axis does not reach three hours"
check_page long3h
