#pragma once

#include "dsp/HalfBandCascade.h"
#include "dsp/PeakStage.h"

#include <juce_dsp/juce_dsp.h>

#include <memory>

namespace larimo
{

// Last stage of both chains: keeps the reconstructed waveform below the
// ceiling. Factor 1 runs one base-rate stage with an 8x interpolating
// detector. Factors 2 and 4 upsample, limit at the high rate (detector grid
// 8x of the base rate), downsample, and catch the downsampling filter's
// overshoots with a short base-rate stage.
class TruePeakLimiter
{
public:
    float reductionDb = 0.0f; // larger of the stages' reductionDb after each block
    int numChannels = 2;
    int factor = 1;
    std::unique_ptr<juce::dsp::Oversampling<float>> oversampler; // factors 2 and 4 only
    // The same filters as `oversampler`, computed block-wise with bit-identical
    // results; the audio runs through this one (the oversampler stays the
    // reference for the factor and the latency).
    HalfBandCascade cascade;
    PeakStage mainStage;   // at the (over)sampled rate
    PeakStage finalStage;  // at the base rate after downsampling (factors 2 and 4)
    int maxBlockSize = 0;  // longest block the oversampler was sized for

    // oversampling is rounded up to 1, 2 or 4. The owner sets both stages'
    // thresholds afterwards.
    void prepare(double sampleRate, int numChannels, int maxBlockSize, int oversampling);

    // Clears all audio state without reallocating; thresholds stay.
    void reset();

    // Delay through the limiter in base-rate samples; latencyFor tells it
    // before preparing (the oversampling filters' delay is worked out once
    // per process).
    int getLatency() const;
    static int latencyFor(double sampleRate, int oversampling);

    // How far under the ceiling its owners set the threshold, in dB: the
    // base-rate limiter leaves a little more room than the oversampled ones.
    static constexpr float ceilingMarginDb(int oversampling) noexcept { return oversampling > 1 ? 0.03f : 0.07f; }

    // Limits the block in place on min(block channels, numChannels) channels.
    void process(juce::dsp::AudioBlock<float>& block);
    void process(float* const* channels, int numChannels, int numSamples);

    // Sets the threshold of both stages to a linear amplitude.
    void setThreshold(float linear);
};

} // namespace larimo
