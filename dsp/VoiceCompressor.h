#pragma once

namespace larimo
{

// Feed-forward soft-knee downward compressor for speech. A mean-square
// detector (10 ms) drives two gain-reduction envelopes, a fast one (6 ms
// attack, 90 ms release) for peaks and a slow one (180 ms, 650 ms) for the
// programme; the larger of the two is applied. All channels share one gain,
// decided every 8 samples and ramped linearly in between.
class VoiceCompressor
{
public:
    float maxReductionDb = 0.0f;  // largest reduction since `prepare`, in dB
    float thresholdDb = -26.0f;   // in dB of mean-square level
    float ratio = 3.0f;
    float kneeDb = 8.0f;          // full width of the soft knee
    float makeupGain = 1.0f;      // linear, on top of the reduction
    float detectorCoeff = 0.0f;   // per sample
    float meanSquare = 1e-9f;
    float fastReductionDb = 0.0f;
    float slowReductionDb = 0.0f;
    float fastAttack = 0.0f;      // envelope coefficients per 8-sample block
    float fastRelease = 0.0f;
    float slowAttack = 0.0f;
    float slowRelease = 0.0f;
    float gain = 1.0f;            // linear gain applied now
    float targetGain = 1.0f;      // linear gain of the last decision
    float gainStep = 0.0f;        // per-sample increment towards `targetGain`
    int blockCounter = 0;         // samples since the last decision

    // Computes the coefficients for the rate and resets the state (and the
    // make-up gain). Set `thresholdDb` and `ratio` afterwards.
    void prepare(double sampleRate);

    // Clears the detector, the envelopes and the statistic; the settings
    // (threshold, ratio, make-up gain) stay.
    void reset();

    int getLatency() const noexcept { return 0; }

    void process(float* const* channels, int numChannels, int numSamples);
};

} // namespace larimo
