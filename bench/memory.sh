#!/usr/bin/env bash
# Peak memory of a whole enhancement for a 10-minute and a 60-minute 48 kHz
# stereo speech file: it must not grow with the length beyond the per-frame
# vectors (a few bytes per 10 ms). Usage: bench/memory.sh [BUILD_DIR]
set -euo pipefail
build="${1:-$(dirname "$0")/../build}"
data="$build/bench-data"
mkdir -p "$data"

if [ ! -f "$data/speech-10min.wav" ]; then
    (cd "$build" && ./bench/larimo_bench engine >/dev/null)  # makes it
fi
[ -f "$data/speech-60min.wav" ] || sox "$data/speech-10min.wav" "$data/speech-60min.wav" repeat 5

peak_kb() {
    python3 - "$@" <<'PY'
import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
}

for minutes in 10 60; do
    kb="$(peak_kb "$build/larimo" --quiet --quality ultra -o "$data/out.wav" "$data/speech-${minutes}min.wav")"
    echo "${minutes}-minute file: peak resident memory $((kb / 1024)) MB"
done
rm -f "$data/out.wav"
