#!/usr/bin/env bash
# Installs what LARIMO needs on Debian 12 (only what is missing) and builds it.
# Sourced by run.sh and test.sh; quick when everything is already in place.
set -euo pipefail

LARIMO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LARIMO_BUILD="${LARIMO_BUILD:-$LARIMO_ROOT/build}"

# What building the tool and enhancing a recording need (sox and espeak-ng
# make the demo recording).
LARIMO_PACKAGES=(
    build-essential cmake ninja-build pkg-config ccache juce-modules-source
    libasound2-dev libjack-jackd2-dev libfreetype-dev libx11-dev libxext-dev libxinerama-dev
    libxrandr-dev libxcursor-dev libxrender-dev libflac-dev libvorbis-dev libogg-dev
    libpng-dev libjpeg62-turbo-dev zlib1g-dev libfftw3-dev
    libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
    sox espeak-ng
)

# What only the tests need besides: the test framework and the reference
# loudness meter, the recorded voices, and the hosts, servers, browser and
# tools the system tests drive.
LARIMO_TEST_PACKAGES=(
    libgtest-dev libebur128-dev ffmpeg util-linux pocketsphinx-testdata alsa-utils
    lilv-utils jalv jackd2 xvfb xauth xdotool imagemagick desktop-file-utils dpkg-dev file
    chromium libxml2-utils slurm-wlm munge parallel man-db ardour
)

# Installs the packages named (only those missing).
larimo_install_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Configures the build (with the given cmake options) and builds; the
# options after "--" go to the build ("--target larimo").
larimo_build() {
    local configure=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do configure+=("$1"); shift; done
    [ $# -gt 0 ] && shift

    if [ ! -f "$LARIMO_BUILD/build.ninja" ] || [ ${#configure[@]} -gt 0 ]; then
        cmake -S "$LARIMO_ROOT" -B "$LARIMO_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release "${configure[@]}"
    fi
    cmake --build "$LARIMO_BUILD" -j "$(nproc)" "$@"
}
