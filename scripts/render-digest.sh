#!/usr/bin/env bash
# Prints the sha256 of the renders of two small recordings at the three
# qualities and in levelling-only mode, with a loudness target and with the
# voices leveller: run it before and after a change that must leave the
# output as it was, and compare. The recordings are made repeatably (sox -R).
#   scripts/render-digest.sh [LARIMO]    (default build/larimo)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
larimo="$(realpath "${1:-$root/build/larimo}")"
export SOX_OPTS=-R

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

# A two-voice show in 48 kHz stereo, and a mono 44.1 kHz voice over pink noise.
"$root/scripts/make-demo.sh" show.wav >/dev/null
espeak-ng -s 150 -w v.wav "One take, recorded in the kitchen, with the fridge running behind me."
sox v.wav -r 44100 voice.wav pad 0.5 0.5
sox -n -r 44100 -c 1 hiss.wav synth "$(soxi -D voice.wav)" pinknoise vol 0.004
sox -m voice.wav hiss.wav -b 24 mono.wav

for source in show mono; do
    for run in "--quality normal" "--quality hq" "--quality ultra" "--level-only" "--loudness -16 --ceiling -1" "--leveller voices"; do
        # shellcheck disable=SC2086
        "$larimo" --quiet $run -o out.wav "$source.wav" >/dev/null
        printf '%s  %s %s\n' "$(sha256sum out.wav | cut -c1-64)" "$source" "$run"
    done
done
