#!/usr/bin/env bash
# Sets up this machine, builds LARIMO with its tests and runs them.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/scripts/setup.sh"

larimo_install_packages "${LARIMO_PACKAGES[@]}" "${LARIMO_TEST_PACKAGES[@]}"
larimo_build -DLARIMO_BUILD_TESTS=ON
cd "$LARIMO_BUILD" && ctest --output-on-failure -j "$(nproc)"
