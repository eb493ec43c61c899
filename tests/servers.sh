# Sourced by the test scripts that need an X server or a JACK server of their
# own: a private work folder, background processes ended at exit, and the two
# servers started and waited for.
#   source servers.sh; start_xvfb; start_jack NAME [sync]
work="$(mktemp -d)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    pkill -P $$ 2>/dev/null || true  # helpers such as a sleep that holds a pipe open
    wait 2>/dev/null || true
    [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A display of our own; Xvfb picks a free number and writes it to fd 3.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
    export DISPLAY=":$(cat "$work/display")"
}

# JACK with its dummy driver at 48 kHz. A fixed server name: JACK registers
# servers in shared memory and allows only a few at once. With "sync" the
# server waits for its clients (up to 5 s a cycle): without real-time
# scheduling a busy test machine can starve a client for a cycle, and the
# asynchronous server would then send a stale buffer where a test compares
# samples. Only those tests ask for it: a synchronous server also waits out
# its timeout for a client that is killed.
start_jack() {
    export JACK_DEFAULT_SERVER="$1" JACK_NO_AUDIO_RESERVATION=1
    local mode=()
    [ "${2:-}" = sync ] && mode=(--sync --timeout 5000)
    jackd --no-realtime "${mode[@]}" -d dummy -r 48000 -p 512 >"$work/jackd.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.05; done
    jack_lsp >/dev/null 2>&1 || fail "jackd did not start: $(cat "$work/jackd.log")"
}
