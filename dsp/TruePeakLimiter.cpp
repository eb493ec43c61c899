#include "dsp/TruePeakLimiter.h"

#include <algorithm>
#include <cmath>

namespace larimo
{
namespace
{

int factorFor(int oversampling)
{
    int factor = 1;
    while (factor < std::max(1, oversampling) && factor < 4)
        factor *= 2;
    return factor;
}

// The main stage's look-ahead (1.5 ms) and detector grid (8x the base rate),
// the final stage's look-ahead (0.5 ms).
int mainLookahead(double sampleRate, int factor)
{
    return std::max(1, (int) std::lround(0.0015 * sampleRate)) * factor;
}

int mainInterpolation(int factor)
{
    return factor == 4 ? 1 : 8 / factor;
}

int finalLookahead(double sampleRate)
{
    return std::max(1, (int) std::lround(0.0005 * sampleRate));
}

constexpr int kFinalInterpolation = 8;

// One half-band equiripple FIR stage per doubling, not maximum quality
// (transition widths 0.06 / 0.075 and -70 / -60 dB for the first stage,
// 0.12 / 0.15 and -62 / -52 dB for the second), integer latency.
std::unique_ptr<juce::dsp::Oversampling<float>> makeOversampler(int numChannels, int factor, int maxBlockSize)
{
    auto oversampler = std::make_unique<juce::dsp::Oversampling<float>>(
        (size_t) numChannels, (size_t) (factor == 2 ? 1 : 2), juce::dsp::Oversampling<float>::filterHalfBandFIREquiripple,
        false, true);
    oversampler->initProcessing((size_t) maxBlockSize);
    return oversampler;
}

// The oversampling filters' delay in base-rate samples, the same at every
// rate: designed once per process.
int oversamplerLatency(int factor)
{
    static const int latency[2] = { (int) std::lround(makeOversampler(1, 2, 1)->getLatencyInSamples()),
                                    (int) std::lround(makeOversampler(1, 4, 1)->getLatencyInSamples()) };
    return latency[factor == 2 ? 0 : 1];
}

} // namespace

int TruePeakLimiter::latencyFor(double sampleRate, int oversampling)
{
    const int factor = factorFor(oversampling);
    int latency = PeakStage::delayFor(mainInterpolation(factor), mainLookahead(sampleRate, factor)) / factor;

    if (factor > 1)
        latency += oversamplerLatency(factor) + PeakStage::delayFor(kFinalInterpolation, finalLookahead(sampleRate));

    return latency;
}

void TruePeakLimiter::prepare(double sampleRate, int newNumChannels, int newMaxBlockSize, int oversampling)
{
    numChannels = std::max(1, newNumChannels);
    maxBlockSize = std::max(1, newMaxBlockSize);
    factor = factorFor(oversampling);
    oversampler.reset();

    if (factor > 1)
    {
        oversampler = makeOversampler(numChannels, factor, maxBlockSize);
        cascade.prepare(numChannels, factor, maxBlockSize);
    }

    mainStage.prepare(sampleRate * factor, numChannels, mainInterpolation(factor), mainLookahead(sampleRate, factor), 60.0);

    if (oversampler != nullptr)
        finalStage.prepare(sampleRate, numChannels, kFinalInterpolation, finalLookahead(sampleRate), 30.0);

    // The stage that writes the base rate also judges the file as a true-peak meter will.
    (oversampler != nullptr ? finalStage : mainStage).addMeterDetector(sampleRate);

    reset();
}

void TruePeakLimiter::reset()
{
    if (oversampler != nullptr)
    {
        oversampler->reset();
        cascade.reset();
    }

    mainStage.reset();
    finalStage.reset();
    reductionDb = 0.0f;
}

int TruePeakLimiter::getLatency() const
{
    // mainStage counts samples at the raised rate, hence the division; the delays added below are
    // already in base-rate samples.
    int latency = (mainStage.lookahead + mainStage.detectLatency) / factor;

    if (oversampler != nullptr)
        latency += (int) std::lround(oversampler->getLatencyInSamples()) + finalStage.lookahead + finalStage.detectLatency;

    return latency;
}

void TruePeakLimiter::setThreshold(float linear)
{
    mainStage.threshold = linear;
    finalStage.threshold = linear;
}

void TruePeakLimiter::process(juce::dsp::AudioBlock<float>& block)
{
    const auto nch = std::min(block.getNumChannels(), (size_t) numChannels);

    if (nch == 0 || block.getNumSamples() == 0)
        return;

    auto active = block.getSubsetChannelBlock(0, nch);

    if (oversampler == nullptr)
    {
        mainStage.run(active);
    }
    else
    {
        // The oversampler's buffers hold maxBlockSize samples: longer blocks go in pieces.
        for (size_t pos = 0; pos < active.getNumSamples(); pos += (size_t) maxBlockSize)
        {
            auto piece = active.getSubBlock(pos, std::min((size_t) maxBlockSize, active.getNumSamples() - pos));
            auto high = cascade.processSamplesUp(piece);
            // The limited samples reach processSamplesDown through the buffer behind high, so this
            // has to run between the two cascade calls.
            mainStage.run(high);
            cascade.processSamplesDown(piece);
            finalStage.run(piece);
        }
    }

    reductionDb = std::max(mainStage.reductionDb, oversampler != nullptr ? finalStage.reductionDb : 0.0f);
}

void TruePeakLimiter::process(float* const* channels, int numChannelsIn, int numSamples)
{
    // Tested while still signed: a negative count cast to size_t would become huge.
    if (numChannelsIn <= 0 || numSamples <= 0)
        return;

    juce::dsp::AudioBlock<float> block(channels, (size_t) numChannelsIn, (size_t) numSamples);
    process(block);
}

} // namespace larimo
