// Cost of the hum notches per second of 48 kHz stereo: the six harmonics of
// a mains hum and the 25 of a buzz, in blocks of 4096 samples.

#include "Bench.h"
#include "dsp/HumNotches.h"

#include <cmath>

namespace larimo::bench
{
namespace
{

LARIMO_BLOCK_BENCH(humNotches)
{
    constexpr double kRate = 48000.0;
    constexpr int kSeconds = 10, kBlock = 4096;
    const int length = (int) kRate * kSeconds;
    std::vector<std::vector<float>> source(2, std::vector<float>((size_t) length));
    juce::Random random(5);
    for (auto& channel : source)
        for (int i = 0; i < length; ++i)
            channel[(size_t) i] = (float) (0.1 * std::sin(2.0 * juce::MathConstants<double>::pi * 50.0 * i / kRate)
                                           + 0.05 * (random.nextFloat() * 2.0f - 1.0f));

    for (int harmonics : { 6, 25 })
    {
        HumNotches notches;
        notches.fundamentalAt = [](long long) { return 50.0; };
        notches.highestHarmonic = harmonics;
        notches.prepare(kRate, 2);

        // Each repeat filters the last one's output again: the same work.
        auto work = source;
        const auto seconds = bestOf(3, [&] {
            notches.reset();
            for (int at = 0; at < length; at += kBlock)
            {
                float* channels[] = { work[0].data() + at, work[1].data() + at };
                notches.process(channels, 2, std::min(kBlock, length - at));
            }
        });
        reportSpeed(juce::String::formatted("hum notches, %d harmonics", harmonics), kSeconds, seconds);
    }
}

} // namespace
} // namespace larimo::bench
