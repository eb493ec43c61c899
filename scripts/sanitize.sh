#!/usr/bin/env bash
# Checked builds with clang's sanitizers, in build-asan/ and build-tsan/.
#
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer:
#                              the unit tests (the command-line tests run the
#                              checked larimo) and the fuzz targets' corpus
#   scripts/sanitize.sh tsan   ThreadSanitizer: larimo --jobs 4 on a batch, one
#                              file on three threads, the processor's job tests
#                              and the renders, cancels and failures on threads,
#                              and a multitrack mix (tracks side by side)
#   scripts/sanitize.sh KIND build   only builds
#   scripts/sanitize.sh KIND quick   leaves out the longest tests (DSP sweeps,
#                                    renders repeated dozens of times), as CI does
#
# Installs what is missing (what scripts/setup.sh lists, and clang).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
LARIMO_PACKAGES+=(clang libclang-rt-dev)
larimo_install_packages "${LARIMO_PACKAGES[@]}" "${LARIMO_TEST_PACKAGES[@]}"

KIND="${1:-asan}"
BUILD="$ROOT/build-$KIND"

case "$KIND" in
    asan) SANITIZE="address,undefined"; FUZZ=ON; TARGETS=(larimo larimo_tests larimo_fuzz_Source larimo_fuzz_State) ;;
    tsan) SANITIZE="thread"; FUZZ=OFF; TARGETS=(larimo larimo_tests) ;;
    *) echo "usage: $0 asan|tsan" >&2; exit 2 ;;
esac

if [ ! -f "$BUILD/build.ninja" ]; then
    # -O1, as the sanitizers advise: it builds in half the time of -O3 and
    # keeps the stacks readable.
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DLARIMO_SANITIZE="$SANITIZE" -DLARIMO_FUZZ="$FUZZ" -DLARIMO_BUILD_BENCH=OFF
fi
cmake --build "$BUILD" -j "$(nproc)" --target "${TARGETS[@]}"
[ "${2:-}" = build ] && exit 0

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/sanitize-leaks.supp:print_suppressions=0"

# What needs a display, an audio server or the plug-in bundles is left to the
# ordinary test run.
NOT_HERE="PluginHost*:*UnderX*:PreviewOnJack*:AppPreviewRecording*"
LONG=""
if [ "${2:-}" = quick ]; then
    LONG=":TruePeakLimiter.HardMaterial*:Render.TruePeakStaysUnderTheCeiling*:Render.OutputLinesUp*"
    LONG+=":RunFrame.CancelAtAnyMoment*:ProcessorJob.LoadIsRefused*:ProcessorJob.ASecondStart*"
    LONG+=":LiveChainInHost.TruePeakOfHotMaterial*:Loudness.Targets*:Cli.InterruptCancels*"
fi

case "$KIND" in
    asan)
        "$BUILD/tests/larimo_tests" --gtest_filter="-$NOT_HERE$LONG" --gtest_brief=1
        ;;
    tsan)
        "$BUILD/tests/larimo_tests" --gtest_brief=1 \
            --gtest_filter="ProcessorJob*:SourceCheck.WorkFolder*:Render.Threads*:RunFrame.Cancel*:RunFrame.AFailedWrite*:Multitrack.*-x$LONG"
        work="$(mktemp -d)"
        trap 'rm -rf "$work"' EXIT
        for i in 1 2 3 4; do
            sox -n -r 16000 -c 1 -b 16 "$work/take$i.wav" synth 3 pinknoise vol 0.1 : synth 2 sine 220 vol 0.3
        done
        "$BUILD/larimo" --quiet --jobs 4 --out-dir "$work/out" "$work"/take*.wav
        "$BUILD/larimo" --quiet --threads 3 -o "$work/one.wav" "$work/take1.wav"
        espeak-ng -s 150 -w "$work/a.wav" "Welcome back to the show. Today we talk about microphones at home."
        espeak-ng -v en+f3 -s 165 -w "$work/b.wav" "Thanks for having me. The room matters more than the gear."
        sox "$work/a.wav" "$work/host.wav" pad 0.5 6
        sox "$work/b.wav" "$work/guest.wav" pad 5 1
        "$BUILD/larimo" --quiet --multitrack --stems "$work/stems" -o "$work/mix.wav" "$work/host.wav" "$work/guest.wav"
        ;;
esac
echo "$KIND: clean"
