// Peak stage and true-peak limiter (factors 1, 2, 4) on quiet material, which
// takes the fast path, and on material driven 12 dB into them.

#include "BlockSignals.h"
#include "dsp/TruePeakLimiter.h"

#include <cmath>
#include <vector>

namespace larimo::bench
{
namespace
{

constexpr double kRate = 48000.0;
constexpr int kSeconds = 10;
constexpr int kBlock = 512;
// The materials and both thresholds are derived from this ceiling, so the labels stay true when it
// changes.
constexpr double kCeilingDb = -3.0;

std::vector<std::vector<float>> bursts(double peakDb)
{
    return noiseBursts(kRate, kSeconds, peakDb, 9u);
}

// With the ceiling at -3 dB the peaks lie at -30 and +9 dBFS.
const std::pair<const char*, double> kMaterials[] = { { "quiet, peaks 27 dB under", kCeilingDb - 27.0 },
                                                      { "driven 12 dB", kCeilingDb + 12.0 } };

} // namespace

LARIMO_BLOCK_BENCH(peakStage)
{
    for (const auto& [label, peakDb] : kMaterials)
    {
        auto signal = bursts(peakDb);

        // Only the detector's interpolation changes here; the audio handed to the stage stays at
        // 48 kHz.
        for (int interpolation : { 1, 8 })
        {
            PeakStage stage;
            auto seconds = bestOnCopies(3, signal, [&](auto& work) {
                // Repeated and timed in each run, before the threshold is set.
                stage.prepare(kRate, 2, interpolation, 72, 60.0);
                // The margin is taken off in dB, before the conversion to a linear gain. Without a
                // margin, -3 dB would be about 0.708.
                stage.threshold = (float) std::pow(10.0, (kCeilingDb - TruePeakLimiter::ceilingMarginDb(1)) / 20.0);
                const int n = (int) work[0].size();
                for (int pos = 0; pos < n; pos += kBlock)
                {
                    float* ptrs[] = { work[0].data() + pos, work[1].data() + pos };
                    // The block only wraps the two pointers, so the stage works directly on this
                    // run's copy. The last block has 256 samples.
                    juce::dsp::AudioBlock<float> block(ptrs, 2, (size_t) std::min(kBlock, n - pos));
                    stage.run(block);
                }
            });
            reportSpeed(juce::String::formatted("peak stage, detector x%d, %s", interpolation, label), kSeconds, seconds,
                        juce::String::formatted("   (reduction %.1f dB)", stage.reductionDb));
        }
    }
}

LARIMO_BLOCK_BENCH(truePeakLimiter)
{
    for (const auto& [label, peakDb] : kMaterials)
    {
        auto signal = bursts(peakDb);

        for (int factor : { 1, 2, 4 })
        {
            TruePeakLimiter limiter;
            auto seconds = bestOnCopies(3, signal, [&](auto& work) {
                // Prepared for kBlock samples, which no call below exceeds.
                limiter.prepare(kRate, 2, kBlock, factor);
                // Here the margin belongs to the oversampling factor, so the threshold is worked
                // out anew for each factor, unlike the peak stage, which uses that of factor 1.
                limiter.setThreshold((float) std::pow(10.0, (kCeilingDb - TruePeakLimiter::ceilingMarginDb(factor)) / 20.0));
                const int n = (int) work[0].size();
                for (int pos = 0; pos < n; pos += kBlock)
                {
                    float* ptrs[] = { work[0].data() + pos, work[1].data() + pos };
                    limiter.process(ptrs, 2, std::min(kBlock, n - pos));
                }
            });
            // The time is the best of three runs, but the reduction is what the limiter holds
            // after the last.
            reportSpeed(juce::String::formatted("true-peak limiter x%d, %s", factor, label), kSeconds, seconds,
                        juce::String::formatted("   (reduction %.1f dB)", limiter.reductionDb));
        }
    }
}

} // namespace larimo::bench
