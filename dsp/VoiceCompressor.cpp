#include "dsp/VoiceCompressor.h"

#include "dsp/OnePole.h"

#include <algorithm>
#include <cmath>

namespace larimo
{
namespace
{

constexpr int kDecisionBlock = 8;

// A one-pole applied once per decision block of samples.
float perBlock(double seconds, double sampleRate)
{
    return (float) (1.0 - std::pow(1.0 - onePoleCoefficient(seconds, sampleRate), (double) kDecisionBlock));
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
    detectorCoeff = (float) onePoleCoefficient(0.01, sampleRate);
    fastAttack = perBlock(0.006, sampleRate);
    fastRelease = perBlock(0.09, sampleRate);
    slowAttack = perBlock(0.18, sampleRate);
    slowRelease = perBlock(0.65, sampleRate);
    makeupGain = 1.0f;
    reset();
}

void VoiceCompressor::reset()
{
    maxReductionDb = 0.0f;
    meanSquare = 1e-9f;
    fastReductionDb = slowReductionDb = 0.0f;
    gain = targetGain = 1.0f;
    gainStep = 0.0f;
    blockCounter = 0;
}

void VoiceCompressor::process(float* const* channels, int numChannels, int numSamples)
{
    if (numSamples <= 0 || numChannels <= 0)
        return;

    const auto channelCount = (float) numChannels;

    // Below the foot of the knee the reduction is 0 whatever the exact level:
    // a mean square under the foot less 0.01 dB (far more than the rounding
    // of the level in dB) is decided without its logarithm. (The level is
    // never read below -200 dB: with the foot under that, nothing is.)
    const double foot = std::pow(10.0, 0.1 * ((double) thresholdDb - 0.5 * (double) kneeDb - 0.01));
    const double quietBelow = foot > 1e-20 ? foot : 0.0;

    // The per-sample state lives in locals for the loop: the channel writes
    // could otherwise alias it and force a memory round trip every sample.
    float ms = meanSquare, g = gain, target = targetGain, step = gainStep;
    int counter = blockCounter;

    for (int i = 0; i < numSamples; ++i)
    {
        ms = meanSquareStep(ms, channels, numChannels, channelCount, i, detectorCoeff);

        if (++counter >= kDecisionBlock)
        {
            counter = 0;

            float reduction = 0.0f;
            if (! ((double) ms < quietBelow))
            {
                const auto levelDb = (float) (10.0 * std::log10(std::max((double) ms, 1e-20)));
                reduction = reductionDb(levelDb - thresholdDb, kneeDb, ratio);
            }

            follow(fastReductionDb, reduction, fastAttack, fastRelease);
            follow(slowReductionDb, reduction, slowAttack, slowRelease);

            const float applied = std::max(fastReductionDb, slowReductionDb);
            target = std::pow(10.0f, -0.05f * applied) * makeupGain;
            step = (target - g) / (float) kDecisionBlock;
            maxReductionDb = std::max(maxReductionDb, applied);
        }

        g += step;
        if ((step > 0.0f && g > target) || (step < 0.0f && g < target))
            g = target;

        for (int ch = 0; ch < numChannels; ++ch)
            channels[ch][i] *= g;
    }

    meanSquare = ms;
    gain = g;
    targetGain = target;
    gainStep = step;
    blockCounter = counter;
}

} // namespace larimo
