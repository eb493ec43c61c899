#!/usr/bin/env bash
# larimo at Ultra against an ffmpeg filter chain that does a similar job
# (high-pass, FFT noise reduction, dynamic levelling, loudness normalisation),
# side by side on the same file, each the best of two runs, interleaved so
# that both see the same machine. Prints x real time and the ratio; then the
# podcast job (the podcast preset into MP3) against its WAV job and the same
# chain into a 128 kbit/s MP3.
#   bench/ffmpeg-compare.sh [FILE] [BUILD_DIR]   (default: the engine benchmark's 10-minute file)
set -euo pipefail
build="${2:-$(dirname "$0")/../build}"
source="${1:-$build/bench-data/speech-10min.wav}"

if [ ! -f "$source" ]; then
    (cd "$build" && ./bench/larimo_bench engine >/dev/null)  # makes the 10-minute file
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

python3 - "$build/larimo" "$source" "$out" "$(soxi -D "$source")" <<'PY'
import subprocess, sys, time
larimo, source, out, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
commands = {
    "larimo, Ultra": [larimo, "--quiet", "--quality", "ultra", "-o", f"{out}/larimo.wav", source],
    "ffmpeg highpass + afftdn + dynaudnorm + loudnorm": [
        "ffmpeg", "-v", "error", "-y", "-i", source, "-af", "highpass=f=80,afftdn,dynaudnorm,loudnorm",
        "-c:a", "pcm_s24le", f"{out}/ffmpeg.wav"],
    "larimo, podcast preset, WAV": [larimo, "--quiet", "--preset", "podcast", "-o", f"{out}/podcast.wav", source],
    "larimo, podcast preset, MP3": [larimo, "--quiet", "--preset", "podcast", "-o", f"{out}/podcast.mp3", source],
    "ffmpeg chain into MP3 128 kbit/s": [
        "ffmpeg", "-v", "error", "-y", "-i", source, "-af", "highpass=f=80,afftdn,dynaudnorm,loudnorm",
        "-c:a", "libmp3lame", "-b:a", "128k", f"{out}/ffmpeg.mp3"],
}
best = {name: float("inf") for name in commands}
for _ in range(2):
    for name, command in commands.items():
        start = time.monotonic()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        best[name] = min(best[name], time.monotonic() - start)
print(f"source: {source.rsplit('/', 1)[-1]} ({seconds:.0f} s)")
for name, t in best.items():
    print(f"{name:<50} {seconds / t:7.1f}x real time")
larimo_time, ffmpeg_time, wav_job, mp3_job, ffmpeg_mp3 = best.values()
print(f"larimo is {ffmpeg_time / larimo_time:.2f}x as fast as the ffmpeg chain")
print(f"the podcast MP3 job takes {mp3_job / wav_job:.2f}x the WAV job's time, "
      f"and is {ffmpeg_mp3 / mp3_job:.2f}x as fast as the ffmpeg chain into MP3")
PY
