#!/usr/bin/env bash
# Fuzzes opening and reading sources, and restoring saved states, for a
# bounded time each (default 300 s), from the committed seeds in
# tests/fuzz/corpus. Inputs that crash, leak, trip a sanitizer or hang are
# copied to tests/fuzz/crashers/, which the test suite replays; the script
# then fails.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_EACH="${1:-300}"
"$ROOT/scripts/sanitize.sh" asan build

export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/sanitize-leaks.supp:print_suppressions=0"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0

for kind in source state; do
    target="$ROOT/build-asan/tests/larimo_fuzz_${kind^}"
    mkdir -p "$work/$kind/corpus" "$work/$kind/found"

    if ! "$target" -max_total_time="$SECONDS_EACH" -max_len=65536 -timeout=20 -rss_limit_mb=3072 \
            -print_final_stats=1 -artifact_prefix="$work/$kind/found/" \
            "$work/$kind/corpus" "$ROOT/tests/fuzz/corpus/$kind" > "$work/$kind/log" 2>&1; then
        status=1
    fi

    grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$work/$kind/log" | sed "s/^/$kind: /" || true

    for found in "$work/$kind/found"/*; do
        [ -e "$found" ] || continue
        cp "$found" "$ROOT/tests/fuzz/crashers/$kind/"
        echo "$kind: $(basename "$found") kept in tests/fuzz/crashers/$kind/"
        status=1
    done

    [ $status -eq 0 ] || tail -60 "$work/$kind/log"
done

exit $status
