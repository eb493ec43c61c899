// The audio-thread side of the processor: the live enhancement chain, the
// before/after preview mix and the level meters, with their preparation and the
// message-thread operations that attach the preview files.

#include "engine/SourceReader.h"
#include "processor/Choices.h"
#include "processor/PluginProcessor.h"

#include <cmath>

namespace
{

constexpr float kGateRangeDb = -18.0f;
constexpr float kLiveDeEssThresholdDb = -2.0f;  // sibilance over the voiced level where the de-esser starts
constexpr int kReadAhead = 65536;  // samples each preview player reads ahead
constexpr double kCrossfadeSeconds = 0.03;
constexpr int kStartBuffered = 8192; // samples read ahead before preview starts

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

// A running maximum that the editor resets when it reads it. A plain load and
// store: a larger value written at the same moment may be lost, which meters
// tolerate, and the audio thread never spins.
void raiseTo(std::atomic<float>& slot, float value) noexcept
{
    if (value > slot.load(std::memory_order_relaxed))
        slot.store(value, std::memory_order_relaxed);
}

// Opens `file` for `transport` when the framework can read it; leaves the
// transport without a source otherwise (it then plays silence).
void openForPreview(const juce::File& file, juce::TimeSliceThread& thread,
                    std::unique_ptr<juce::AudioFormatReaderSource>& readerSource, PreviewTransport& transport)
{
    auto* reader = larimo::openSource(file).release();

    if (reader == nullptr)
        return;

    readerSource = std::make_unique<juce::AudioFormatReaderSource>(reader, true);

    if (! thread.isThreadRunning())
        thread.startThread();

    transport.setSource(readerSource.get(), kReadAhead, &thread, reader->sampleRate);
}

} // namespace

void meterBlock(const juce::AudioBuffer<float>& buffer, int numSamples, std::atomic<float>* peaks,
                std::atomic<float>* meanSquares) noexcept
{
    const int channels = std::min(2, buffer.getNumChannels());
    const bool clear = buffer.hasBeenCleared();

    for (int c = 0; c < channels; ++c)
    {
        float peak = 0.0f, ms = 0.0f;

        if (! clear && numSamples > 0)
        {
            const float* x = buffer.getReadPointer(c);
            double sum = 0.0;

            for (int i = 0; i < numSamples; ++i)
            {
                peak = std::max(peak, std::abs(x[i]));
                sum += (double) x[i] * x[i];
            }

            ms = (float) (sum / numSamples);
        }

        raiseTo(peaks[c], peak);
        raiseTo(meanSquares[c], ms);
    }
}

// The offline job's meter values: block peaks of the source and the render;
// the mean squares are fixed fractions of the squared peaks.
void LarimoAudioProcessor::storeMeterMaxima(float sourcePeak, float renderedPeak) noexcept
{
    for (int slot = 0; slot < 2; ++slot)
    {
        raiseTo(inputPeak[slot], sourcePeak);
        raiseTo(outputPeak[slot], renderedPeak);
        raiseTo(inputMeanSquare[slot], sourcePeak * sourcePeak * 0.03f);
        raiseTo(outputMeanSquare[slot], renderedPeak * renderedPeak * 0.06f);
    }
}

// ============================================================================
int LarimoAudioProcessor::chainLatency(int gateLookahead, int noiseReductionFrame,
                                       const larimo::TruePeakLimiter& limiter, const larimo::SoftClipper& clipper) noexcept
{
    return gateLookahead + noiseReductionFrame + limiter.getLatency() + clipper.getLatency();
}

int LarimoAudioProcessor::liveLatency(int q) const noexcept
{
    return chainLatency(gate.lookahead, noiseReduction.fftSize, limiters[(size_t) q], clippers[(size_t) q])
           + (deEssActive ? deEsser.getLatency() : 0) + alignmentShift;
}

void LarimoAudioProcessor::prepareAlignment(double sampleRate)
{
    // How far the minimum-phase filters lead the speech band, and the
    // fractional delay (0.5 to 1.5 samples) that makes the chain's delay
    // there a whole number of samples.
    const auto& shelf = saturator.chans.front().shelf;
    const double lead = -(larimo::phaseDelaySamples(highPass.b0, highPass.b1, highPass.b2, highPass.a1, highPass.a2,
                                                    kAlignmentHz, sampleRate)
                          + larimo::phaseDelaySamples(shelf, kAlignmentHz, sampleRate));
    const double fraction = lead - std::floor(lead - 0.5);
    alignment.prepare(chainChannels, fraction);
    alignmentShift = (int) std::lround(fraction - lead);
}

void LarimoAudioProcessor::setCeiling(int q) noexcept
{
    limiters[(size_t) q].setThreshold(limiterThreshold(getTargetIndex(), q));
}

void LarimoAudioProcessor::prepareToPlay(double sampleRate, int samplesPerBlock)
{
    prepared = false;

    chainChannels = getTotalNumOutputChannels() >= 2 ? 2 : 1;
    maxBlockSize = std::max(1, samplesPerBlock);
    currentSampleRate = sampleRate;

    highPass.prepare(sampleRate, chainChannels);

    stereoFix.adaptive = true;
    stereoFix.prepare(sampleRate, chainChannels);

    levelRider.prepare(sampleRate);

    noiseReduction.prepare(sampleRate, chainChannels);
    noiseReduction.liveNoiseTracking = true;
    noiseReduction.floorClosed = 0.25118864f;   // -12 dB
    noiseReduction.minSpeechGain = 0.31622776f; // -10 dB
    noiseReduction.noiseScale = 1.6f;

    compressor.prepare(sampleRate);
    compressor.thresholdDb = -24.0f;
    compressor.ratio = 3.0f;

    // The gate derives its attack and release steps from the range in prepare.
    gate.rangeDb = kGateRangeDb;
    gate.adaptiveThresholds = true;
    gate.prepare(sampleRate, chainChannels);

    for (int q = 0; q < 3; ++q)
    {
        const int factor = larimo::oversamplingForQuality(q);
        limiters[(size_t) q].prepare(sampleRate, chainChannels, maxBlockSize, factor);
        clippers[(size_t) q].prepare(sampleRate, chainChannels, factor);
    }

    saturator.prepare(sampleRate, chainChannels);
    prepareAlignment(sampleRate);

    // Live there is no measuring pass: sibilants may rise this far over the
    // voiced level the de-esser tracks (what the offline render measures on
    // typical speech), from the first vowels on.
    deEsser.prepare(sampleRate, chainChannels);
    deEsser.thresholdDb = kLiveDeEssThresholdDb;
    deEssActive = deEssParam->load() > 0.5f;

    clipDriveDb = -20.0f;
    activeQuality = getQualityIndex();

    for (int q = 0; q < 3; ++q)
        setCeiling(q);

    const int scratchSize = 2 * std::max(64, samplesPerBlock);

    if (previewScratch.getNumChannels() != 2 || previewScratch.getNumSamples() != scratchSize)
        previewScratch.setSize(2, scratchSize, false, true);

    meterInputChannels = meterOutputChannels = chainChannels;

    latencyToReport = liveLatency(activeQuality);
    setLatencySamples(latencyToReport);

    beforeTransport.prepareToPlay(std::max(64, samplesPerBlock), sampleRate);
    afterTransport.prepareToPlay(std::max(64, samplesPerBlock), sampleRate);

    prepared = true;
}

void LarimoAudioProcessor::releaseResources()
{
    // The players keep their buffers and position: preview goes on where it
    // was when the host prepares again.
    prepared = false;
}

void LarimoAudioProcessor::timerCallback()
{
    const int latency = latencyToReport.load();

    if (latency != getLatencySamples())
        setLatencySamples(latency);
}

void LarimoAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;

    const int n = buffer.getNumSamples();
    const int nch = std::min(chainChannels, buffer.getNumChannels());

    for (int ch = getTotalNumInputChannels(); ch < buffer.getNumChannels(); ++ch)
        buffer.clear(ch, 0, n);

    if (n == 0)
        return;

    bool playing = false;

    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition())
            playing = position->getIsPlaying();

    hostPlaying = playing;

    meterBlock(buffer, n, inputPeak, inputMeanSquare);

    if (activeQuality < 0)
    {
        // No host asks for audio before preparing; should one do so, the
        // signal passes untouched rather than through unprepared blocks.
        meterBlock(buffer, n, outputPeak, outputMeanSquare);
        return;
    }

    const int q = getQualityIndex();

    if (q != activeQuality)
    {
        activeQuality = q;
        limiters[(size_t) q].reset();
        clippers[(size_t) q].reset();
        latencyToReport = liveLatency(q);
    }

    if (const bool d = deEssParam->load() > 0.5f; d != deEssActive)
    {
        deEssActive = d;
        deEsser.reset();
        latencyToReport = liveLatency(activeQuality);
    }

    setCeiling(activeQuality);

    if (previewPlaying.load() && ! hostPlaying.load() && prepared.load())
        playPreview(buffer, n);
    else
        runLiveChain(buffer, nch, n);

    meterBlock(buffer, n, outputPeak, outputMeanSquare);
}

void LarimoAudioProcessor::runLiveChain(juce::AudioBuffer<float>& buffer, int nch, int n) noexcept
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

    const float makeup = kMakeupGain[(size_t) getTargetIndex()];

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
            clipDriveDb = std::max(clipDriveDb - 2.0f * (float) n / (float) currentSampleRate, peakDb);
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

void LarimoAudioProcessor::playPreview(juce::AudioBuffer<float>& buffer, int n) noexcept
{
    const int half = previewScratch.getNumSamples() / 2;
    const float target = previewEnhanced.load() ? 1.0f : 0.0f;
    const float step = (float) (1.0 / (kCrossfadeSeconds * currentSampleRate));
    float mix = previewMix.load();

    for (int start = 0; start < n;)
    {
        const int chunk = std::min(half, n - start);
        beforeTransport.getNextAudioBlock(juce::AudioSourceChannelInfo(&previewScratch, 0, chunk));
        afterTransport.getNextAudioBlock(juce::AudioSourceChannelInfo(&previewScratch, chunk, chunk));

        const float* before[2] = { previewScratch.getReadPointer(0), previewScratch.getReadPointer(1) };
        const float* after[2] = { previewScratch.getReadPointer(0, chunk), previewScratch.getReadPointer(1, chunk) };
        auto* const* out = buffer.getArrayOfWritePointers();

        for (int i = 0; i < chunk; ++i)
        {
            mix += std::clamp(target - mix, -step, step);

            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            {
                const int s = ch == 0 ? 0 : 1;
                out[ch][start + i] = (1.0f - mix) * before[s][i] + mix * after[s][i];
            }
        }

        start += chunk;
    }

    previewMix = mix;

    if (beforeTransport.hasStreamFinished() && (! afterTransport.hasSource() || afterTransport.hasStreamFinished()))
        previewPlaying = false;
}

// ============================================================================
// Message thread

void LarimoAudioProcessor::detachPreviewSources()
{
    stopPreview();
    beforeTransport.setSource(nullptr, 0, nullptr, 0.0);
    afterTransport.setSource(nullptr, 0, nullptr, 0.0);
    beforeReaderSource.reset();
    afterReaderSource.reset();
}

void LarimoAudioProcessor::refreshPreviewSources()
{
    detachPreviewSources();

    if (hasSource)
        openForPreview(sourceFile, previewThread, beforeReaderSource, beforeTransport);

    if (jobState.load() == done)
        openForPreview(getResultFile(), previewThread, afterReaderSource, afterTransport);
}

void LarimoAudioProcessor::startPreview()
{
    stopPreview();
    afterTransport.setPosition(beforeTransport.getCurrentPosition());

    // Start with sound, not with a block of silence while the disk catches up.
    beforeTransport.waitUntilBuffered(kStartBuffered, 250);
    afterTransport.waitUntilBuffered(kStartBuffered, 250);

    beforeTransport.start();
    afterTransport.start();
    previewMix = previewEnhanced.load() ? 1.0f : 0.0f;
    previewPlaying = true;
}

void LarimoAudioProcessor::stopPreview()
{
    previewPlaying = false;
    beforeTransport.stop();
    afterTransport.stop();
}
