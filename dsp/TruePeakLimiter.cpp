/*
 * Limits the peaks of audio in place against a linear threshold, either in one pass at the base
 * rate or by upsampling, limiting, downsampling and limiting again. prepare chooses the path and
 * has to run before process. From then on a non-null oversampler is what steers reset, getLatency
 * and process.
 */
#include "dsp/TruePeakLimiter.h"

#include <algorithm>
#include <cmath>

namespace larimo
{

void TruePeakLimiter::prepare(double sampleRate, int newNumChannels, int newMaxBlockSize, int oversampling)
{
    numChannels = std::max(1, newNumChannels);
    // At least 1, because process steps by this amount and a zero step would never end its loop.
    maxBlockSize = std::max(1, newMaxBlockSize);
    factor = 1;
    // Requests of 3 or 8 both give 4; 0 or less gives 1.
    while (factor < std::max(1, oversampling) && factor < 4)
        factor *= 2;

    // Going from factor 4 back to 1 must drop the old object, or process would still take the
    // oversampled path.
    oversampler.reset();

    if (factor > 1)
    {
        // One half-band equiripple FIR stage per doubling, not maximum quality
        // (transition widths 0.06 / 0.075 and -70 / -60 dB for the first stage,
        // 0.12 / 0.15 and -62 / -52 dB for the second), integer latency.
        oversampler = std::make_unique<juce::dsp::Oversampling<float>>(
            (size_t) numChannels, (size_t) (factor == 2 ? 1 : 2),
            juce::dsp::Oversampling<float>::filterHalfBandFIREquiripple, false, true);
        oversampler->initProcessing((size_t) maxBlockSize);
        cascade.prepare(numChannels, factor, maxBlockSize);
    }

    // Rounded first and scaled afterwards, so mainStage gets a whole multiple of factor: 72
    // samples at 48 kHz, 288 at factor 4.
    const int base = std::max(1, (int) std::lround(0.0015 * sampleRate)); // 1.5 ms
    mainStage.prepare(sampleRate * factor, numChannels, factor == 4 ? 1 : 8 / factor, base * factor, 60.0);

    if (oversampler != nullptr)
        finalStage.prepare(sampleRate, numChannels, 8, std::max(1, (int) std::lround(0.0005 * sampleRate)), 30.0);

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
