#pragma once

#include <juce_dsp/juce_dsp.h>

#include <vector>

namespace larimo
{

// Feed-forward look-ahead peak limiter. The audio is delayed by `lookahead`
// (+ `detectLatency`) samples; each sample's needed gain enters a sliding
// minimum over the look-ahead, released exponentially and smoothed with a
// moving average as long as the look-ahead, so the gain reaches its minimum
// exactly when the peak leaves the delay. With `interpolation` n > 1 the
// detector also judges n - 1 interpolated points between samples.
class PeakStage
{
public:
    float reductionDb = 0.0f; // -20 log10(minGain), updated after each full-path chunk
    float maxFilterGain = 1.0f; // largest sum of |tap| of the interpolation filters (never lowered)
    float minGain = 1.0f;     // smallest applied gain since the last reset
    float prevPeak = 0.0f;    // peak of the previous chunk
    int numChannels = 2;
    int interpolation = 1;
    int halfLength = 16;
    int detectLatency = 0;
    int lookahead = 72;
    int ringPos = 0;
    int delayPos = 0;
    int historyPos = 0;
    int front = 0, back = 0; // minimum queue, empty when equal
    juce::int64 counter = 0;
    float threshold = 0.7f; // ceiling as a linear amplitude, written by the owner
    float releaseCoeff = 0.001f;
    float gain = 1.0f;      // released gain before smoothing
    double ringSum = 72.0;  // sum of gainRing
    int ringBelowOne = 0;   // entries of gainRing that are not exactly 1
    std::vector<std::vector<double>> interpolators; // float taps, held as doubles for the detector
    std::vector<double> interpolatorGains;          // the sum of |tap| of each, largest first
    std::vector<std::vector<float>> histories; // per channel, the last 34 inputs written twice
    std::vector<std::vector<float>> delayLines;
    std::vector<juce::int64> queueIndex;
    std::vector<float> queueGain;
    std::vector<float> gainRing;

    void prepare(double sampleRate, int numChannels, int interpolation, int lookahead, double releaseMs);

    // After prepare, for a stage at the rate of the finished file: the
    // detector also judges the points that BS.1770-4 true-peak meters
    // reconstruct at `sampleRate`, with libebur128's filter and with the
    // standard's own (Annex 2).
    void addMeterDetector(double sampleRate);

    // Clears the audio state; thresholds and coefficients stay.
    void reset();

    // Limits the block in place on min(block channels, numChannels) channels.
    void run(juce::dsp::AudioBlock<float>& block);

    // Audio delay of the stage in samples; delayFor tells it before preparing.
    int getDelay() const { return lookahead + detectLatency; }
    static int delayFor(int interpolation, int lookahead) noexcept
    {
        return std::max(1, lookahead) + detectLatencyFor(interpolation);
    }

private:
    // The interpolating detector's delay (half its filter length of 32 taps).
    static int detectLatencyFor(int interpolation) noexcept { return interpolation >= 2 ? 16 : 0; }

    // Adds an interpolation filter, keeping them in order of their gains.
    void addInterpolator(const std::vector<float>& taps);

    void runChunk(juce::dsp::AudioBlock<float>& block, int start, int n, int nch);

    // True when the full path would leave the chunk's audio exactly delayed
    // (every applied gain 1) and the gain state unchanged.
    bool fullPathIsIdentity(int nch, float chunkPeak) const;
};

} // namespace larimo
