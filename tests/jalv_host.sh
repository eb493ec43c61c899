#!/usr/bin/env bash
# The LV2 bundle in a real LV2 host (jalv) against a JACK server with the dummy
# driver: it instantiates, registers its audio ports and keeps processing.
# Usage: jalv_host.sh LV2_BUNDLE_FOLDER
set -euo pipefail
bundle="$(realpath "$1")"
source "$(dirname "${BASH_SOURCE[0]}")/servers.sh"

start_jack larimo-test-jalv
fail() { echo "FAIL: $*" >&2; cat "$work/jalv.log" >&2 || true; exit 1; }

# lilv searches only LV2_PATH: a folder of our own holding only the bundle under
# test, so that no other plug-in (nor another copy of ours) is found.
mkdir "$work/lv2"
ln -s "$bundle" "$work/lv2/"

# jalv reads commands from stdin and ends at its end: keep it open.
sleep 30 | LV2_PATH="$work/lv2" jalv -n larimo-jalv https://kestro.audio/plugins/larimo >"$work/jalv.log" 2>&1 &
pids+=($!)

for _ in $(seq 200); do jack_lsp | grep -q '^larimo-jalv:' && break; sleep 0.05; done
ports="$(jack_lsp | grep '^larimo-jalv:' || true)"
[ "$(echo "$ports" | grep -c .)" -ge 4 ] || fail "expected stereo in and out ports, got: $ports"

jack_connect system:capture_1 "$(echo "$ports" | sed -n 1p)" || true
sleep 1
jack_lsp | grep -q '^larimo-jalv:' || fail "the plug-in's client went away"
echo "ok: $(echo "$ports" | tr '\n' ' ')"
