#include "dsp/VoiceCompressor.h"

#include <algorithm>
#include <cmath>

namespace larimo
{
namespace
{

constexpr int kDecisionBlock = 8;

// One-pole coefficient for a time constant, per sample.
double perSample(double seconds, double sampleRate)
{
    return 1.0 - std::exp(-1.0 / (seconds * sampleRate));
}

// The same one-pole applied once per decision block.
float perBlock(double seconds, double sampleRate)
{
    return (float) (1.0 - std::pow(1.0 - perSample(seconds, sampleRate), (double) kDecisionBlock));
}

// The static curve: gain reduction in dB for a level `over` dB above the
// threshold, a quadratic across the knee joining 0 below it to the straight
// line of slope 1 - 1/ratio above it.
float reductionDb(float over, float kneeDb, float ratio)
{
    const float h = kneeDb / 2.0f;
    const float slope = 1.0f - 1.0f / ratio;

    if (over <= -h)
        return 0.0f;
    if (over >= h)
        return slope * over;
    return slope * (over + h) * (over + h) / (2.0f * kneeDb);
}

inline void follow(float& envelope, float towards, float attack, float release)
{
    envelope += (towards - envelope) * (towards > envelope ? attack : release);
}

} // namespace

void VoiceCompressor::prepare(double sampleRate)
{
    detectorCoeff = (float) perSample(0.01, sampleRate);
    fastAttack = perBlock(0.006, sampleRate);
    fastRelease = perBlock(0.09, sampleRate);
    slowAttack = perBlock(0.18, sampleRate);
    slowRelease = perBlock(0.65, sampleRate);

    maxReductionDb = 0.0f;
    meanSquare = 1e-9f;
    fastReductionDb = slowReductionDb = 0.0f;
    gain = targetGain = 1.0f;
    gainStep = 0.0f;
    blockCounter = 0;
    makeupGain = 1.0f;
}

void VoiceCompressor::process(float* const* channels, int numChannels, int numSamples)
{
    if (numSamples <= 0 || numChannels <= 0)
        return;

    const auto channelCount = (float) numChannels;

    for (int i = 0; i < numSamples; ++i)
    {
        float sum = 0.0f;
        for (int ch = 0; ch < numChannels; ++ch)
            sum += channels[ch][i] * channels[ch][i];

        meanSquare += (sum / channelCount - meanSquare) * detectorCoeff;

        if (++blockCounter >= kDecisionBlock)
        {
            blockCounter = 0;

            const auto levelDb = (float) (10.0 * std::log10(std::max((double) meanSquare, 1e-20)));
            const float reduction = reductionDb(levelDb - thresholdDb, kneeDb, ratio);

            follow(fastReductionDb, reduction, fastAttack, fastRelease);
            follow(slowReductionDb, reduction, slowAttack, slowRelease);

            const float applied = std::max(fastReductionDb, slowReductionDb);
            targetGain = std::pow(10.0f, -0.05f * applied) * makeupGain;
            gainStep = (targetGain - gain) / (float) kDecisionBlock;
            maxReductionDb = std::max(maxReductionDb, applied);
        }

        gain += gainStep;
        if ((gainStep > 0.0f && gain > targetGain) || (gainStep < 0.0f && gain < targetGain))
            gain = targetGain;

        for (int ch = 0; ch < numChannels; ++ch)
            channels[ch][i] *= gain;
    }
}

} // namespace larimo
