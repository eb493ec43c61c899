#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace larimo
{

// Soft clipper that shaves the tops of peaks above `threshold` by at most
// 1.5 dB. At factor 1 the gain curve is applied to each sample. At factors 2
// and 4 the clipping error is evaluated on an interpolated, oversampled copy of
// the signal, band-limited back to the base rate and added to the input delayed
// by 32 samples; the error path only runs around samples loud enough to clip.
class SoftClipper
{
public:
    struct Chan
    {
        std::vector<float> history;   // last 32 inputs, each written twice (i and i + 32)
        std::vector<float> errorRing; // 34 frames of `factor` clipping-error values
        std::vector<char> frameSet;   // per error frame: holds a value other than zero
        std::vector<float> dryDelay;  // 33-sample delay of the input
        int historyPos = 0;
        int errorPos = 0;
        int dryPos = 0;
        juce::int64 sampleCount = 0;
        juce::int64 lastLoud = -1000000; // last sample above threshold / maxFilterGain
        juce::int64 lastClip = -1000000; // centre (index - 16) of the last non-zero error frame
    };

    float maxReductionDb = 0.0f; // deepest reduction since prepare / reset, 0..1.5 dB
    int numChannels = 2;
    int factor = 1;
    int firLength = 32;
    float thresholdDb = 0.0f; // written by the owner together with `threshold`
    float threshold = 1.0f;
    float maxFilterGain = 1.0f; // largest sum of |tap| over the interpolation filters, >= 1
    std::vector<std::vector<float>> interpolators;
    std::vector<float> decimator;
    std::vector<Chan> chans;

    // The sample rate is not used; oversampling < 2 gives factor 1, 2..3 gives 2, 4 and more 4.
    void prepare(double sampleRate, int numChannels, int oversampling);

    // Zeroes the rings and counters and the reduction statistic; filters stay.
    void reset();

    // Delay through the clipper in samples: 32 when oversampled, else none;
    // latencyFor tells it before preparing.
    int getLatency() const noexcept { return factor > 1 ? 32 : 0; }
    static constexpr int latencyFor(int oversampling) noexcept { return oversampling >= 2 ? 32 : 0; }

    // In place on min(numChannels, prepared channels) channels. Delays by 32
    // samples at factors 2 and 4, not at all at factor 1.
    void process(float* const* channels, int numChannels, int numSamples);

    // The gain curve for one value: unchanged up to the threshold, then a
    // reduction that grows smoothly to 1.5 dB at 3 dB over. Updates maxReductionDb.
    float clip(float x);

    // Gain reduction in dB for a level `overDb` above the threshold.
    static double reductionForOverDb(double overDb);

private:
    void processOversampled(Chan& c, float* data, int numSamples);

    // m samples that are all quiet, with no error frame under the filter.
    void passQuietRun(Chan& c, float* data, int m);
};

} // namespace larimo
