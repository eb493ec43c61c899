#!/usr/bin/env bash
# Builds the Debian package, checks what it declares and holds, installs it
# with apt as a user would, uses the installed tool and plug-in, and removes it.
# Usage: scripts/package-check.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack >/dev/null)
deb="$(ls "$build"/larimo_*_amd64.deb | head -1)"
[ -f "$deb" ] || fail "no package"

depends="$(dpkg-deb --field "$deb" Depends)"
echo "$depends" | grep -q 'libfftw3-single3' || fail "the package does not declare its libraries: $depends"
echo "$depends" | grep -q -- '-dev' && fail "the package depends on a -dev package: $depends"
contents="$(dpkg-deb --contents "$deb")"
for f in ./usr/bin/larimo ./usr/bin/larimo-app ./usr/share/applications/audio.kestro.Larimo.desktop \
         ./usr/lib/vst3/LARIMO.vst3/Contents/x86_64-linux/LARIMO.so ./usr/lib/lv2/LARIMO.lv2/manifest.ttl \
         ./usr/share/man/man1/larimo.1; do
    echo "$contents" | grep -q " $f\$" || fail "the package lacks $f"
done

DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "$deb" >/dev/null
trap 'DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -q larimo >/dev/null' EXIT

[ "$(command -v larimo)" = /usr/bin/larimo ] || fail "larimo is not on PATH"
[ "$(larimo --version)" = "1.0.0" ] || fail "the installed tool does not run"
# Only the system folder: a copy in ~/.lv2 must not stand in for the package's.
LV2_PATH=/usr/lib/lv2 lv2ls | grep -qx 'https://kestro.audio/plugins/larimo' || fail "lv2ls does not list the installed plug-in"

work="$(mktemp -d)"
espeak-ng -w "$work/voice.wav" "Hello, and welcome to the show." 2>/dev/null
sox "$work/voice.wav" -r 44100 "$work/hello.wav" pad 0.3 0.3
larimo --quiet "$work/hello.wav" || fail "the installed tool could not enhance a recording"
[ -f "$work/hello_LARIMO.wav" ] || fail "no result"
rm -rf "$work"
echo "ok: $(basename "$deb") installs and works"
