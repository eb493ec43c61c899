#!/usr/bin/env bash
# Sets up this machine, builds the tool build/larimo and enhances a recording.
# Only what enhancing needs is installed; ./test.sh adds what the tests need.
#   ./run.sh                  enhance a demo recording made here (speech with hum, hiss and level jumps)
#   ./run.sh talk.mp3 [...]   enhance your own files; extra larimo options may follow the file names
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/scripts/setup.sh"

larimo_install_packages "${LARIMO_PACKAGES[@]}"
# A first build leaves out the tests, whose packages are not
# here; ./test.sh turns them on in the same build folder.
if [ -f "$LARIMO_BUILD/build.ninja" ]; then
    larimo_build -- --target larimo
else
    larimo_build -DLARIMO_BUILD_TESTS=OFF -- --target larimo
fi

if [ $# -eq 0 ]; then
    demo="$LARIMO_BUILD/demo/demo.wav"
    "$LARIMO_ROOT/scripts/make-demo.sh" "$demo"
    set -- "$demo"
fi

"$LARIMO_BUILD/larimo" "$@"
