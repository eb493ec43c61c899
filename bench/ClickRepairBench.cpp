// Cost of finding and repairing clicks per second of 48 kHz stereo, in
// one-second blocks with the repair's margin of context on each side, on
// syllable-like tones in noise with a click every 100 ms.

#include "Bench.h"
#include "dsp/ClickRepair.h"

#include <cmath>

namespace larimo::bench
{
namespace
{

constexpr double kRate = 48000.0;
constexpr int kSeconds = 10;

LARIMO_BLOCK_BENCH(clickRepair)
{
    const int length = (int) kRate * kSeconds;
    std::vector<std::vector<float>> source(2, std::vector<float>((size_t) length));
    juce::Random random(3);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < length; ++i)
        {
            const double t = i / kRate;
            // Each 300 ms holds 180 ms of tone and 120 ms of noise alone, so clicks fall on both.
            const bool voiced = std::fmod(t, 0.3) < 0.18;
            const double tone = voiced ? 0.2 * std::sin(2.0 * juce::MathConstants<double>::pi * (150.0 + 30.0 * ch) * t) : 0.0;
            // 4800 samples are 100 ms at 48 kHz; the click fills the first 48 of them, 1 ms.
            const int sinceClick = i % 4800;
            const double click = sinceClick < 48 ? 0.3 * std::exp(-sinceClick / 10.0) * std::sin(2.0 * juce::MathConstants<double>::pi * 4000.0 * t) : 0.0;
            source[(size_t) ch][(size_t) i] = (float) (tone + click + 0.003 * (random.nextFloat() * 2.0f - 1.0f));
        }

    ClickRepair repair;
    // Prepared twice: the margin is read after the first call, and the second needs it to size for
    // a block with context on both sides.
    repair.prepare(kRate, 0);
    const int margin = repair.margin(), span = (int) kRate;
    repair.prepare(kRate, span + 2 * margin);
    std::vector<ClickRegion> found;
    found.reserve(4096);
    size_t regions = 0;

    auto work = source;
    const auto seconds = bestOf(3, [&] {
        // Repair writes into work, so each run starts from a fresh copy, whose cost is part of the
        // time.
        work = source;
        regions = 0;
        for (int at = 0; at < length; at += span)
        {
            // The first window begins at 0 and the last ends at length; neighbours overlap by two
            // margins, so a region there can be counted twice.
            const int begin = std::max(0, at - margin), end = std::min(length, at + span + margin);
            float* channels[] = { work[0].data() + begin, work[1].data() + begin };
            found.clear();
            repair.detect(channels, 2, end - begin, found);
            repair.repair(channels, 2, end - begin, found);
            regions += found.size();
        }
    });
    reportSpeed("click repair, 48 kHz stereo, 10 clicks a second", kSeconds, seconds,
                juce::String::formatted("   (%d regions)", (int) regions));
}

} // namespace
} // namespace larimo::bench
