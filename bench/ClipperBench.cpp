// Soft clipper (factors 1, 2, 4) and tube saturator on quiet material, where
// the oversampled clipper only delays, and on material driven hard into them.

#include "BlockSignals.h"
#include "dsp/SoftClipper.h"
#include "dsp/TubeSaturator.h"

#include <cmath>
#include <vector>

namespace larimo::bench
{
namespace
{

constexpr double kRate = 48000.0;
constexpr int kSeconds = 10;
constexpr int kBlock = 512;

std::vector<std::vector<float>> bursts(double peakDb)
{
    // The fixed seed gives each case the same noise, so materials differ in gain only.
    return noiseBursts(kRate, kSeconds, peakDb, 5u);
}

// Runs `process` over the signal in blocks.
template <typename Process>
void runBlocks(std::vector<std::vector<float>>& work, Process&& process)
{
    const int n = (int) work[0].size();
    // 10 s at 48 kHz are 480000 samples, or 937 full blocks and a last one of 256, hence the
    // minimum below.
    for (int pos = 0; pos < n; pos += kBlock)
    {
        float* ptrs[] = { work[0].data() + pos, work[1].data() + pos };
        process(ptrs, std::min(kBlock, n - pos));
    }
}

} // namespace

LARIMO_BLOCK_BENCH(softClipper)
{
    // The labels count from the threshold of -6 dB set below: -30 is 24 under it and 3 is 9 over
    // it.
    const std::pair<const char*, double> materials[] = { { "quiet, peaks 24 dB under", -30.0 },
                                                         { "driven, peaks 9 dB over", 3.0 } };

    for (const auto& [label, peakDb] : materials)
    {
        auto signal = bursts(peakDb);

        for (int factor : { 1, 2, 4 })
        {
            SoftClipper clipper;
            auto seconds = bestOnCopies(3, signal, [&](auto& work) {
                // Preparing is part of the timed work, and it starts each of the three runs anew
                // on its fresh copy.
                clipper.prepare(kRate, 2, factor);
                clipper.thresholdDb = -6.0f;
                // The same threshold as a linear gain, about 0.501; the two fields must be changed
                // together.
                clipper.threshold = (float) std::pow(10.0, -6.0 / 20.0);
                runBlocks(work, [&](float* const* p, int len) { clipper.process(p, 2, len); });
            });
            // The reduction is read after the timing, so it is what the clipper holds after its
            // last run.
            reportSpeed(juce::String::formatted("soft clipper x%d, %s", factor, label), kSeconds, seconds,
                        juce::String::formatted("   (max reduction %.2f dB)", clipper.maxReductionDb));
        }
    }
}

LARIMO_BLOCK_BENCH(tubeSaturator)
{
    const std::pair<const char*, double> materials[] = { { "quiet", -30.0 }, { "loud", 0.0 } };

    for (const auto& [label, peakDb] : materials)
    {
        auto signal = bursts(peakDb);
        TubeSaturator saturator;
        auto seconds = bestOnCopies(3, signal, [&](auto& work) {
            // As with the clipper, the preparation is repeated and timed in each run.
            saturator.prepare(kRate, 2);
            runBlocks(work, [&](float* const* p, int len) { saturator.process(p, 2, len); });
        });
        reportSpeed(juce::String("tube saturator, ") + label, kSeconds, seconds);
    }
}

} // namespace larimo::bench
