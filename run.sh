#!/usr/bin/env bash
# Sets up this machine, builds LARIMO and enhances a recording.
#   ./run.sh                  enhance a demo recording made here (speech with hum, hiss and level jumps)
#   ./run.sh talk.mp3 [...]   enhance your own files; extra larimo options may follow the file names
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/scripts/setup.sh"

larimo_install_packages
larimo_build --target larimo

if [ $# -eq 0 ]; then
    demo="$LARIMO_BUILD/demo/demo.wav"
    "$LARIMO_ROOT/scripts/make-demo.sh" "$demo"
    set -- "$demo"
fi

"$LARIMO_BUILD/larimo" "$@"
