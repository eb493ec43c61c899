#!/usr/bin/env bash
# The LV2 bundle in a real LV2 host (jalv) against a JACK server with the dummy
# driver: it instantiates, registers its audio ports and keeps processing.
# Usage: jalv_host.sh LV2_BUNDLE_FOLDER
set -euo pipefail
bundle="$(realpath "$1")"
# A fixed name: JACK registers servers in shared memory and allows only a few at once.
export JACK_DEFAULT_SERVER="larimo-test-jalv" JACK_NO_AUDIO_RESERVATION=1
work="$(mktemp -d)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    pkill -P $$ 2>/dev/null || true  # the sleep that holds jalv's stdin open
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; cat "$work/jalv.log" >&2 || true; exit 1; }

jackd --no-realtime -d dummy -r 48000 -p 512 >"$work/jackd.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.05; done
jack_lsp >/dev/null 2>&1 || fail "jackd did not start"

# jalv reads commands from stdin and ends at its end: keep it open.
sleep 30 | LV2_PATH="$(dirname "$bundle")" jalv -n larimo-jalv https://kestro.audio/plugins/larimo >"$work/jalv.log" 2>&1 &
pids+=($!)

for _ in $(seq 200); do jack_lsp | grep -q '^larimo-jalv:' && break; sleep 0.05; done
ports="$(jack_lsp | grep '^larimo-jalv:' || true)"
[ "$(echo "$ports" | grep -c .)" -ge 4 ] || fail "expected stereo in and out ports, got: $ports"

jack_connect system:capture_1 "$(echo "$ports" | sed -n 1p)" || true
sleep 1
jack_lsp | grep -q '^larimo-jalv:' || fail "the plug-in's client went away"
echo "ok: $(echo "$ports" | tr '\n' ' ')"
