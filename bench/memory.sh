#!/usr/bin/env bash
# Peak memory of a whole enhancement for a 10-minute and a 60-minute 48 kHz
# stereo speech file, on one thread and on two: it must not grow with the
# length beyond the per-frame vectors (a few bytes per 10 ms). Reported as
# peak resident memory, and its working part (anonymous memory: heap and
# stacks, without the mapped code of the program and its libraries, about
# 25 MB of which are FFmpeg's codec libraries and their dependencies).
# Usage: bench/memory.sh [BUILD_DIR]
set -euo pipefail
build="${1:-$(dirname "$0")/../build}"
data="$build/bench-data"
mkdir -p "$data"

if [ ! -f "$data/speech-10min.wav" ]; then
    (cd "$build" && ./bench/larimo_bench engine >/dev/null)  # makes it
fi
[ -f "$data/speech-60min.wav" ] || sox "$data/speech-10min.wav" "$data/speech-60min.wav" repeat 5

# Runs the command, sampling its anonymous resident memory every 20 ms.
peaks() {
    python3 - "$@" <<'PY'
import resource, subprocess, sys, time
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
anon = 0
while p.poll() is None:
    try:
        for line in open(f"/proc/{p.pid}/status"):
            if line.startswith("RssAnon:"):
                anon = max(anon, int(line.split()[1]))
    except OSError:
        pass
    time.sleep(0.02)
if p.returncode != 0:
    sys.exit(p.returncode)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024, anon // 1024)
PY
}

for minutes in 10 60; do
    for threads in 1 2; do
        read -r rss anon < <(peaks "$build/larimo" --quiet --quality ultra --threads "$threads" -o "$data/out.wav" "$data/speech-${minutes}min.wav")
        echo "${minutes}-minute file, ${threads} thread(s): peak resident ${rss} MB, of which working memory ${anon} MB"
    done
done
rm -f "$data/out.wav"
