#!/usr/bin/env bash
# Runs the preview-through-JACK test against a JACK server with the dummy
# driver. Usage: preview_jack.sh TEST_BINARY
set -euo pipefail
tests="$1"
source "$(dirname "${BASH_SOURCE[0]}")/servers.sh"

start_jack larimo-test-preview sync
LARIMO_JACK_TEST=1 "$tests" --gtest_filter='PreviewOnJack.*'
