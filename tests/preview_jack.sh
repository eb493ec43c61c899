#!/usr/bin/env bash
# Runs the preview-through-JACK test against a JACK server with the dummy
# driver. Usage: preview_jack.sh TEST_BINARY
set -euo pipefail
tests="$1"
# A fixed name: JACK registers servers in shared memory and allows only a few at once.
export JACK_DEFAULT_SERVER="larimo-test-preview" JACK_NO_AUDIO_RESERVATION=1 LARIMO_JACK_TEST=1
work="$(mktemp -d)"
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

jackd --no-realtime -d dummy -r 48000 -p 512 >"$work/jackd.log" 2>&1 &
pid=$!
for _ in $(seq 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.05; done
jack_lsp >/dev/null 2>&1 || { echo "FAIL: jackd did not start" >&2; cat "$work/jackd.log" >&2; exit 1; }

"$tests" --gtest_filter='PreviewOnJack.*'
