/*
 * Turns a level measurement into one gain shared by the channels and applies it to delayed audio.
 * process updates the mean square from the incoming sample, and every eighth sample decide
 * converts it to dB, picks open, held or closed, and moves the gain in dB towards 0 or rangeDb.
 * process then ramps the linear gain to that target while ring buffers delay the signal. prepare
 * has to run first, since it sizes the rings and derives the steps.
 */
#include "dsp/SoftGate.h"

#include "dsp/OnePole.h"

#include <algorithm>
#include <cmath>

namespace larimo
{
namespace
{

constexpr int kDecisionBlock = 8;

// Adaptive thresholds: the gate opens 9 dB above the tracked floor, within
// these limits, and an open gate closes 5 dB lower.
constexpr float kOpenAboveFloorDb = 9.0f;
constexpr float kLowestOpenDb = -66.0f;
constexpr float kHighestOpenDb = -44.0f;
constexpr float kCloseBelowOpenDb = 5.0f;
constexpr float kFloorFall = 0.016f;  // share of the distance per decision when falling

} // namespace

void SoftGate::prepare(double newSampleRate, int newNumChannels)
{
    sampleRate = newSampleRate;
    detectorCoeff = (float) onePoleCoefficient(0.005, sampleRate);

    lookahead = (int) std::lround(0.01 * sampleRate);
    holdSamples = (int) std::lround(holdMs * 0.001 * sampleRate);

    numChannels = std::max(0, newNumChannels);
    delayLines.assign((size_t) numChannels, std::vector<float>((size_t) lookahead + 1, 0.0f));

    const auto range = (double) std::abs(rangeDb);
    // With 24 dB of range and 2 ms at 48 kHz this is 24 / 96 = 0.25 dB per sample. The lower limit
    // of one sample keeps a zero time from dividing by zero.
    attackStepDb = (float) (range / std::max(1.0, attackMs * 0.001 * sampleRate));
    releaseStepDb = (float) (range / std::max(1.0, releaseMs * 0.001 * sampleRate));
    // Comes last because reset loads holdCounter from the holdSamples computed above.
    reset();
}

void SoftGate::reset()
{
    for (auto& line : delayLines)
        std::fill(line.begin(), line.end(), 0.0f);

    writePos = 0;
    isOpen = true;
    holdCounter = holdSamples;
    meanSquare = 1e-9f;
    gainDb = 0.0f;
    floorDb = -80.0f;
    blockCounter = 0;
    gain = targetGain = 1.0f;
    gainStep = 0.0f;
}

void SoftGate::decide()
{
    const auto levelDb = (float) (10.0 * std::log10(std::max((double) meanSquare, 1e-20)));

    if (adaptiveThresholds)
    {
        // The floor falls within a few milliseconds and rises 1 dB per second.
        if (floorDb > levelDb)
            floorDb += kFloorFall * (levelDb - floorDb);
        else
            floorDb += (float) (kDecisionBlock / sampleRate);

        // A floor of -60 dB gives -51 to open and -56 to close; a floor of -80 would give -71 and
        // is raised to -66.
        openThresholdDb = std::clamp(floorDb + kOpenAboveFloorDb, kLowestOpenDb, kHighestOpenDb);
        closeThresholdDb = openThresholdDb - kCloseBelowOpenDb;
    }

    float targetDb = rangeDb;

    if (levelDb > openThresholdDb)
    {
        isOpen = true;
        holdCounter = holdSamples;
        targetDb = 0.0f;
    }
    else if (isOpen)
    {
        if (levelDb > closeThresholdDb)
        {
            holdCounter = holdSamples;
            targetDb = 0.0f;
        }
        else
        {
            const int holdLeft = holdCounter;
            holdCounter -= kDecisionBlock;

            // A hold of 14400 samples lasts 1800 decisions below the close threshold: the last one
            // finds 8 left and closes. After that only the open threshold reopens the gate.
            if (holdLeft > kDecisionBlock)
                targetDb = 0.0f;
            else
                isOpen = false;
        }
    }

    if (targetDb > gainDb)
        gainDb = std::min(targetDb, gainDb + kDecisionBlock * attackStepDb);
    else if (targetDb < gainDb)
        gainDb = std::max(targetDb, gainDb - kDecisionBlock * releaseStepDb);

    targetGain = gainDb > -0.001f ? 1.0f : std::pow(10.0f, 0.05f * gainDb);
    gainStep = (targetGain - gain) / (float) kDecisionBlock;
}

void SoftGate::process(float* const* channels, int channelCount, int numSamples)
{
    const int n = std::min({ channelCount, numChannels, (int) delayLines.size() });

    if (n <= 0 || numSamples <= 0)
        return;

    const int ringSize = lookahead + 1;
    const auto channelScale = (float) n;

    for (int i = 0; i < numSamples; ++i)
    {
        // Must precede the channel loop, which overwrites this input sample with delayed output.
        meanSquare = meanSquareStep(meanSquare, channels, n, channelScale, i, detectorCoeff);

        if (++blockCounter >= kDecisionBlock)
        {
            blockCounter = 0;
            decide();
        }

        gain += gainStep;
        // Stops rounding in the eight added steps from carrying the gain past its target.
        if ((gainStep > 0.0f && gain > targetGain) || (gainStep < 0.0f && gain < targetGain))
            gain = targetGain;

        // The slot after the write position holds the oldest sample, written `lookahead` samples
        // ago.
        int readPos = writePos + 1;
        if (readPos >= ringSize)
            readPos = 0;

        for (int ch = 0; ch < n; ++ch)
        {
            auto& line = delayLines[(size_t) ch];
            line[(size_t) writePos] = channels[ch][i];
            channels[ch][i] = line[(size_t) readPos] * gain;
        }

        writePos = readPos;
    }
}

} // namespace larimo
