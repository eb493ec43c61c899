#include "processor/LiveChain.h"

#include "processor/Choices.h"

#include <cmath>

namespace
{

constexpr float kGateRangeDb = -18.0f;
constexpr float kLiveDeEssThresholdDb = -2.0f;  // sibilance over the voiced level where the de-esser starts

// Where a host's cross-correlation of speech weighs the chain's phase: the
// middle of the speech band weighted by frequency squared.
constexpr double kAlignmentHz = 1500.0;

// Make-up gain after the dynamics, by target index: +5.7, +3.0 and 0 dB.
constexpr std::array<float, 3> kMakeupGain { 1.9275249f, 1.4125376f, 1.0f };

float limiterThreshold(int targetIndex, int quality) noexcept
{
    const float margin = larimo::TruePeakLimiter::ceilingMarginDb(larimo::oversamplingForQuality(quality));
    return std::pow(10.0f, (larimo::kTargetCeilings[(size_t) targetIndex] - margin) / 20.0f);
}

} // namespace

int LiveChain::chainLatency(int gateLookahead, int noiseReductionFrame, const larimo::TruePeakLimiter& limiter,
                            const larimo::SoftClipper& clipper) noexcept
{
    return gateLookahead + noiseReductionFrame + limiter.getLatency() + clipper.getLatency();
}

int LiveChain::latencyAt(int q) const noexcept
{
    const auto i = (size_t) std::clamp(q, 0, 2);
    return chainLatency(gate.lookahead, noiseReduction.fftSize, limiters[i], clippers[i])
           + (deEssActive ? deEsser.getLatency() : 0) + alignmentShift;
}

int LiveChain::defaultLatency()
{
    // Only what the latency depends on: gate look-ahead (10 ms), the noise
    // reduction's frame, the limiter and oversampled clipper at Ultra, and
    // the alignment of the speech band.
    LiveChain chain;
    chain.limiters[2].prepare(48000.0, 1, 64, 4);
    chain.clippers[2].prepare(48000.0, 1, 4);
    chain.highPass.prepare(48000.0, chain.chainChannels);
    chain.saturator.prepare(48000.0, chain.chainChannels);
    chain.prepareAlignment(48000.0);
    return chainLatency(480, 1024, chain.limiters[2], chain.clippers[2]) + chain.alignmentShift;
}

void LiveChain::prepareAlignment(double rate)
{
    // How far the minimum-phase filters lead the speech band, and the
    // fractional delay (0.5 to 1.5 samples) that makes the chain's delay
    // there a whole number of samples.
    const auto& shelf = saturator.chans.front().shelf;
    const double lead = -(larimo::phaseDelaySamples(highPass.b0, highPass.b1, highPass.b2, highPass.a1, highPass.a2,
                                                    kAlignmentHz, rate)
                          + larimo::phaseDelaySamples(shelf, kAlignmentHz, rate));
    const double fraction = lead - std::floor(lead - 0.5);
    alignment.prepare(chainChannels, fraction);
    alignmentShift = (int) std::lround(fraction - lead);
}

void LiveChain::setCeiling(int q) noexcept
{
    limiters[(size_t) q].setThreshold(limiterThreshold(targetIndex, q));
}

void LiveChain::prepare(double rate, int numChannels, int maxBlockSize, const Settings& settings)
{
    sampleRate = rate;
    chainChannels = std::clamp(numChannels, 1, 2);
    const int maxBlock = std::max(1, maxBlockSize);

    highPass.prepare(rate, chainChannels);

    stereoFix.adaptive = true;
    stereoFix.prepare(rate, chainChannels);

    levelRider.prepare(rate);

    noiseReduction.prepare(rate, chainChannels);
    noiseReduction.liveNoiseTracking = true;
    noiseReduction.floorClosed = 0.25118864f;   // -12 dB
    noiseReduction.minSpeechGain = 0.31622776f; // -10 dB
    noiseReduction.noiseScale = 1.6f;

    compressor.prepare(rate);
    compressor.thresholdDb = -24.0f;
    compressor.ratio = 3.0f;

    // The gate derives its attack and release steps from the range in prepare.
    gate.rangeDb = kGateRangeDb;
    gate.adaptiveThresholds = true;
    gate.prepare(rate, chainChannels);

    for (int q = 0; q < 3; ++q)
    {
        const int factor = larimo::oversamplingForQuality(q);
        limiters[(size_t) q].prepare(rate, chainChannels, maxBlock, factor);
        clippers[(size_t) q].prepare(rate, chainChannels, factor);
    }

    saturator.prepare(rate, chainChannels);
    prepareAlignment(rate);

    // Live there is no measuring pass: sibilants may rise this far over the
    // voiced level the de-esser tracks (what the offline render measures on
    // typical speech), from the first vowels on.
    deEsser.prepare(rate, chainChannels);
    deEsser.thresholdDb = kLiveDeEssThresholdDb;
    deEssActive = settings.deEss;

    clipDriveDb = -20.0f;
    activeQuality = std::clamp(settings.qualityIndex, 0, 2);
    targetIndex = std::clamp(settings.targetIndex, 0, 2);

    for (int q = 0; q < 3; ++q)
        setCeiling(q);
}

bool LiveChain::update(const Settings& settings) noexcept
{
    bool latencyChanged = false;
    const int q = std::clamp(settings.qualityIndex, 0, 2);

    if (q != activeQuality)
    {
        activeQuality = q;
        limiters[(size_t) q].reset();
        clippers[(size_t) q].reset();
        latencyChanged = true;
    }

    if (settings.deEss != deEssActive)
    {
        deEssActive = settings.deEss;
        deEsser.reset();
        latencyChanged = true;
    }

    targetIndex = std::clamp(settings.targetIndex, 0, 2);
    setCeiling(activeQuality);
    return latencyChanged;
}

void LiveChain::process(juce::AudioBuffer<float>& buffer, int nch, int n) noexcept
{
    if (nch <= 0)
        return;

    auto* const* channels = buffer.getArrayOfWritePointers();

    highPass.process(channels, nch, n);
    alignment.process(channels, nch, n);
    stereoFix.process(channels, nch, n);
    levelRider.process(channels, nch, n);
    noiseReduction.process(channels, nch, n, nullptr, nullptr);
    compressor.process(channels, nch, n);
    gate.process(channels, std::min(nch, gate.numChannels), n);

    const float makeup = kMakeupGain[(size_t) targetIndex];

    if (makeup != 1.0f)
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            juce::FloatVectorOperations::multiply(channels[ch], makeup, n);

    // Clip drive: the clipper's threshold follows the block peaks, rising
    // half-way to a louder block at once and falling 2 dB per second.
    float peak = 0.0f;
    for (int ch = 0; ch < nch; ++ch)
        peak = std::max(peak, buffer.getMagnitude(ch, 0, n));

    const float peakDb = 20.0f * std::log10(std::max(1e-12f, peak));

    if (peakDb > -50.0f)
    {
        if (peakDb > clipDriveDb)
            clipDriveDb += (peakDb - clipDriveDb) * 0.5f;
        else
            clipDriveDb = std::max(clipDriveDb - 2.0f * (float) n / (float) sampleRate, peakDb);
    }

    clipDriveDb = std::clamp(clipDriveDb, -40.0f, 24.0f);

    auto& clipper = clippers[(size_t) activeQuality];
    clipper.thresholdDb = clipDriveDb - 1.775f;
    clipper.threshold = std::pow(10.0f, clipper.thresholdDb / 20.0f);
    clipper.process(channels, nch, n);

    saturator.process(channels, nch, n);

    if (deEssActive)
        deEsser.process(channels, nch, n);

    limiters[(size_t) activeQuality].process(channels, nch, n);

    for (int ch = nch; ch < buffer.getNumChannels(); ++ch)
        buffer.copyFrom(ch, 0, buffer, 0, 0, n);
}
