#!/usr/bin/env bash
# Makes a podcast-like demo recording: two voices from espeak-ng, one of them
# 14 dB quieter, with mains hum, hiss and a little room reverb, as 48 kHz stereo.
set -euo pipefail
out="${1:?usage: make-demo.sh OUT.wav}"
[ -f "$out" ] && exit 0

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$(dirname "$out")"

espeak-ng -v en-us -s 150 -w "$work/a.wav" \
    "Welcome back to the show. Today we talk about recording voices at home, and why a quiet room matters more than an expensive microphone."
espeak-ng -v en-gb -s 140 -p 35 -w "$work/b.wav" \
    "Thanks for having me. I started with a laptop and a cheap headset, and honestly, the room was the biggest problem."
espeak-ng -v en-us -s 160 -w "$work/c.wav" \
    "That is a great point. Let us take a short break, and then we will answer your questions."

for v in a b c; do sox "$work/$v.wav" -r 48000 "$work/$v-48.wav"; done
sox "$work/b-48.wav" "$work/b-quiet.wav" gain -14                   # the guest sits far from the microphone
sox "$work/a-48.wav" "$work/b-quiet.wav" "$work/c-48.wav" "$work/voice.wav" pad 0.8 1.0 reverb 15
len="$(soxi -D "$work/voice.wav")"
sox -n -r 48000 -c 1 "$work/hum.wav" synth "$len" sine 50 sine 150 vol 0.01
sox -n -r 48000 -c 1 "$work/hiss.wav" synth "$len" whitenoise vol 0.006
sox -m "$work/voice.wav" "$work/hum.wav" "$work/hiss.wav" -c 2 -b 16 "$out" remix 1 1v0.8
echo "Demo recording: $out"
