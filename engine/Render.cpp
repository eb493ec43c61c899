// The final render: the whole chain, configured from the analysis, with its
// latency trimmed so that output sample j is source sample j.
//
// high-pass -> stereo correction -> levelling gain -> noise reduction ->
// compressor -> expander gain -> makeup gain -> soft clipper -> tube ->
// true-peak limiter -> latency trim -> 24-bit WAV

#include "dsp/DeEsser.h"
#include "dsp/HighPass.h"
#include "dsp/SoftClipper.h"
#include "dsp/StereoFix.h"
#include "dsp/TruePeakLimiter.h"
#include "dsp/TruePeakMeter.h"
#include "dsp/TubeSaturator.h"
#include "engine/ChainFront.h"
#include "engine/Delivery.h"
#include "engine/LoudnessMeter.h"
#include "engine/OutputFile.h"
#include "engine/Passes.h"
#include "engine/SeriesTrace.h"

#include <cmath>
#include <cstring>
#include <optional>

namespace larimo::engine
{
namespace
{

float peakOf(const juce::AudioBuffer<float>& buffer, int numChannels, int start, int numSamples)
{
    float peak = 0.0f;

    for (int ch = 0; ch < numChannels; ++ch)
        peak = std::max(peak, buffer.getMagnitude(ch, start, numSamples));

    return peak;
}

// Opens the output (with its fall-backs) and records where it goes.
bool openOutput(RunContext& run, OutputFile& output, const juce::File& out)
{
    // A WAV result carries the source's tags; an encoded one gets them from the encoding.
    const auto metadata = run.settings.format == DeliveryFormat::wav ? run.tags.wavMetadata() : juce::StringPairArray();

    if (! output.open(out, run.sampleRate, run.numChannels, run.settings.exactOutput, metadata))
        return run.fail(kCannotWrite);

    run.result.outputPath = output.getTarget().getFullPathName();
    return true;
}

// After a pass: a complete render is moved onto its target; a cancelled or
// failed one leaves nothing (the output file removes its temporary file).
bool finishOutput(RunContext& run, OutputFile& output, bool completed)
{
    if (! completed)
        return false;

    const bool wav = run.settings.format == DeliveryFormat::wav;

    if (! wav && ! deliver(run, output))
        return false;

    // A folder removed during the render is not a full disk.
    if (! output.commit())
        return run.fail(output.getTarget().getParentDirectory().isDirectory() ? kWriteFailed : kCannotWrite);

    run.result.rf64 = wav && output.getCommittedSize() > kLargestPlainWav;
    return true;
}

// What the render writes, measured as it goes: loudness, range and true
// peak, and for a picture of the run its peaks and short-term loudness.
struct WrittenMeter
{
    WrittenMeter(const RunContext& run)
        : numChannels(run.numChannels), loudness(run.numChannels, run.sampleRate),
          truePeak(run.numChannels, run.sampleRate, TruePeakMeter::Filters::both)
    {
        if (auto* series = run.result.series.get())
        {
            // A corrected pass starts the result's curves again.
            series->resultPeak.assign(series->resultPeak.size(), NAN);
            series->resultShortTermLufs.assign(series->resultShortTermLufs.size(), NAN);
            trace.emplace(*series, loudness, series->resultPeak, series->resultShortTermLufs);
        }
    }

    void add(const float* const* channels, int numSamples)
    {
        if (trace)
            trace->add(channels, numChannels, numSamples);
        else
            loudness.add(channels, numSamples);
        truePeak.add(channels, numSamples);
    }

    void report(EnhanceResult& result) const
    {
        result.loudnessLufs = (float) loudness.integratedLufs();
        result.loudnessRangeLu = (float) loudness.rangeLu();
        result.truePeakDb = truePeak.peak() > 0.0f ? 20.0f * std::log10(truePeak.peak()) : -INFINITY;
    }

    int numChannels;
    LoudnessMeter loudness;
    TruePeakMeter truePeak;
    std::optional<SignalTrace> trace;
};

void writeCurve(const juce::File& file, const std::vector<float>& curve)
{
    file.deleteFile();
    juce::FileOutputStream out(file, 16384);

    if (out.openedOk())
        for (auto v : curve)
            out.writeFloat(v);
}

} // namespace

// The levelling-only render: high-pass, stereo correction (also on material
// whose stereo analysis was skipped, then with the identity) and the
// levelling gain, written without latency.
bool renderLevelling(RunContext& run, const juce::File& out)
{
    const auto renderStart = nowSeconds();
    OutputFile output;

    if (! openOutput(run, output, out))
        return false;

    HighPass highPass;
    highPass.prepare(run.sampleRate, run.numChannels);
    StereoFix stereo;
    prepareFixedStereo(stereo, run);
    WrittenMeter written(run);

    const auto level = [&](PassBlock& b) {
        auto* const* channels = b.audio.getArrayOfWritePointers();
        b.sourcePeak = peakOf(b.audio, run.numChannels, 0, b.numSamples);
        if (! run.settings.bypassHighPass)
            highPass.process(channels, run.numChannels, b.numSamples);
        stereo.process(channels, run.numChannels, b.numSamples);
        run.levelGainSource.fill(b.levelGain.data(), b.position, b.numSamples);

        for (int ch = 0; ch < run.numChannels; ++ch)
            juce::FloatVectorOperations::multiply(channels[ch], b.levelGain.data(), b.numSamples);

        return true;
    };

    // Checked like the full render: a failed write is a failure.
    const auto write = [&](PassBlock& b) {
        if (! output.write(b.audio.getArrayOfReadPointers(), b.numSamples))
            return run.fail(kWriteFailed);

        written.add(b.audio.getArrayOfReadPointers(), b.numSamples);

        if (run.meter)
            run.meter(b.sourcePeak, peakOf(b.audio, run.numChannels, 0, b.numSamples));

        run.report(kLevellingRenderSpan, (double) (b.position + b.numSamples) / (double) run.length);
        return true;
    };

    const bool completed = run.pipeline(run.length, { level, write });

    if (completed)
    {
        written.report(run.result);
        if (auto* series = run.result.series.get())
            traceFramePlans(run, *series);
    }

    if (! finishOutput(run, output, completed))
        return false;

    run.result.renderSeconds = nowSeconds() - renderStart;
    return true;
}

namespace
{

// Where the de-esser starts against the recording's own sibilance (the
// median of how far its sibilants rose over its vowels): 1 dB under it,
// taking 5 dB of every 6 above, which brings the enhanced sibilants back to
// where the recording had them (measured on a woman's and a man's voice).
constexpr float kDeEssAllowanceDb = -1.0f;

// One pass of the whole chain into `output`, measuring what it writes;
// its progress over `span`. False when cancelled or failed.
bool renderPass(RunContext& run, OutputFile& output, WrittenMeter& written, const ProgressSpan& span)
{
    const auto& settings = run.settings;
    auto& result = run.result;
    const int channelCount = run.numChannels;

    // --- stages -----------------------------------------------------------------
    ChainFront front(run, channelCount, run.stereoAnalysed);

    SoftClipper clipper;
    clipper.prepare(run.sampleRate, channelCount, settings.oversampling);
    clipper.thresholdDb = run.clipThresholdDb;
    clipper.threshold = std::pow(10.0f, 0.05f * run.clipThresholdDb);

    TubeSaturator tube;
    tube.prepare(run.sampleRate, channelCount);

    // The de-esser, when asked for and the speech told where to start.
    const bool deEss = settings.deEss && std::isfinite(run.deEssThresholdDb);
    DeEsser deEsser;
    deEsser.prepare(run.sampleRate, channelCount);
    deEsser.thresholdDb = run.deEssThresholdDb + kDeEssAllowanceDb;
    // Sibilants before the first vowel are judged by the voiced level the measuring pass saw.
    deEsser.setVoicedLevelDb(run.deEssVoicedDb + run.outputGainDb);
    deEsser.reset();

    const int clipDelay = clipper.getLatency();
    juce::AudioBuffer<float> dryBuffer(channelCount, run.block + clipDelay + 1);
    dryBuffer.clear();

    TruePeakLimiter limiter;
    limiter.prepare(run.sampleRate, channelCount, run.block, settings.oversampling);
    // A lossy encoding raises the peaks a little: room for it under the ceiling.
    const auto limiterThresholdDb = settings.ceilingDb - TruePeakLimiter::ceilingMarginDb(settings.oversampling)
                                    - Delivery::encodingHeadroomDb(settings.format);
    result.limiterThresholdDb = limiterThresholdDb;
    result.ceilingDb = settings.ceilingDb;
    limiter.setThreshold(std::pow(10.0f, 0.05f * limiterThresholdDb));

    const int fftLength = front.latency();
    const int limiterDelay = fftLength + (settings.bypassClipper ? 0 : clipDelay) + (deEss ? deEsser.getLatency() : 0);
    const int latency = limiter.getLatency() + limiterDelay;
    result.latencySamples = latency;
    const float makeup = std::pow(10.0f, 0.05f * run.outputGainDb);

    std::vector<float> expanderGain((size_t) run.block);
    std::vector<const float*> writtenChannels((size_t) channelCount);
    double sumChange = 0.0, sumDry = 0.0;
    juce::int64 changed = 0;
    const auto passLength = run.length + latency;

    // For a picture of the run: where the clipper and limiter acted, and the speech's spectrum.
    auto* series = result.series.get();
    std::optional<SpeechSpectrum> speechSpectrum;
    if (series != nullptr)
    {
        for (auto* v : { &series->clipDb, &series->limitDb })
            v->assign(v->size(), 0.0f);
        for (auto* v : { &series->clipFrames, &series->limitFrames })
            v->assign(v->size(), 0);
        speechSpectrum.emplace(run);
    }

    // --- the pass, in four stages ---------------------------------------------------
    // The front (high-pass, stereo correction), the noise reduction with the
    // levelling gain, the dynamics and peak control, and the writing with the
    // meters. Each stage keeps its own state and scratch.
    const auto filter = [&](PassBlock& b) {
        b.sourcePeak = peakOf(b.audio, channelCount, 0, b.numSamples);  // past the end: zeros
        front.filter(b.audio.getArrayOfWritePointers(), b);
        if (speechSpectrum)
            speechSpectrum->add(b);
        return true;
    };

    const auto reduceNoise = [&](PassBlock& b) {
        front.reduceNoise(b.audio.getArrayOfWritePointers(), b);
        return true;
    };

    const auto dynamics = [&](PassBlock& b) {
        auto* const* block = b.audio.getArrayOfWritePointers();
        const auto p = b.position;
        const int n = b.numSamples;
        front.compress(block, n);

        // The expander was planned on the input time line; the noise reduction
        // delays the signal by one frame length.
        run.expanderGainSource.fill(expanderGain.data(), p - fftLength, n);
        for (int ch = 0; ch < channelCount; ++ch)
        {
            juce::FloatVectorOperations::multiply(block[ch], expanderGain.data(), n);
            juce::FloatVectorOperations::multiply(block[ch], makeup, n);
        }

        if (! settings.bypassClipper)
        {
            if (series != nullptr)
                traceOvers(*series, series->clipDb, series->clipFrames, block, channelCount, n, p - fftLength, run.hop,
                           clipper.thresholdDb, SoftClipper::reductionForOverDb);

            for (int ch = 0; ch < channelCount; ++ch)
                dryBuffer.copyFrom(ch, clipDelay, block[ch], n);

            clipper.process(block, channelCount, n);

            for (int ch = 0; ch < channelCount; ++ch)
            {
                const float* y = block[ch];
                const float* d = dryBuffer.getReadPointer(ch);

                // The sums in sample order, each on its own: an unchanged
                // sample adds +0 to sumChange, which leaves it as it is, so
                // only the (few) changed samples are visited for it.
                int changedHere = 0;
                for (int k = 0; k < n; ++k)
                    changedHere += y[k] != d[k] ? 1 : 0;
                for (int k = 0; k < n; ++k)
                    sumDry += (double) d[k] * d[k];
                for (int k = 0; changedHere > 0 && k < n; ++k)
                    if (y[k] != d[k])
                    {
                        const double change = (double) y[k] - d[k];
                        sumChange += change * change;
                    }
                changed += changedHere;

                // the clipper's delayed samples open the next block (may overlap)
                if (clipDelay > 0)
                {
                    float* dry = dryBuffer.getWritePointer(ch);
                    std::memmove(dry, dry + n, sizeof(float) * (size_t) clipDelay);
                }
            }
        }

        if (! settings.bypassTube)
            tube.process(block, channelCount, n);

        if (deEss)
            deEsser.process(block, channelCount, n);

        if (series != nullptr)
            traceOvers(*series, series->limitDb, series->limitFrames, block, channelCount, n, p - limiterDelay, run.hop,
                       limiterThresholdDb, [](float overDb) { return overDb; });

        limiter.process(block, channelCount, n);
        return true;
    };

    const auto write = [&](PassBlock& b) {
        const auto p = b.position;
        const int n = b.numSamples;

        // Latency trim.
        const auto q = p - latency;
        const auto drop = (int) std::clamp<juce::int64>(-q, 0, n);
        const auto count = (int) std::min<juce::int64>(run.length - std::max<juce::int64>(q, 0), n - drop);

        if (count > 0)
        {
            for (int ch = 0; ch < channelCount; ++ch)
                writtenChannels[(size_t) ch] = b.audio.getReadPointer(ch, drop);

            if (! output.write(writtenChannels.data(), count))
                return run.fail(kWriteFailed);

            written.add(writtenChannels.data(), count);

            if (run.meter)
                run.meter(b.sourcePeak, peakOf(b.audio, channelCount, drop, count));
        }

        run.report(span, (double) (p + n) / (double) passLength);
        return true;
    };

    if (! run.pipeline(passLength, { filter, reduceNoise, dynamics, write }))
        return false;

    if (speechSpectrum)
        speechSpectrum->finish(*series);

    result.deEss = settings.deEss;
    result.deEssMedianDb = deEsser.stats.medianDb();
    result.deEssMaxDb = deEsser.stats.maxDb;
    result.clipperPeak = clipper.maxReductionDb;
    result.clipDistortionDb = sumDry > 0.0 ? powerDb(sumChange / sumDry + 1e-30) : -200.0f;
    result.clippedPercent = (float) (100.0 * (double) changed / (double) std::max<juce::int64>(1, passLength * channelCount));
    return true;
}

} // namespace

bool render(RunContext& run, const juce::File& out)
{
    const auto renderStart = nowSeconds();
    const auto target = run.settings.loudnessLufs;
    auto& result = run.result;

    // With a loudness target a second pass may follow the first, with the
    // gain corrected by what the first one missed: the chain after the gain
    // (clipper, limiter) takes off a little of what it adds. Each pass
    // starts from a fresh temporary file; only the last is kept.
    OutputFile output;
    auto meter = std::make_unique<WrittenMeter>(run);

    const ProgressSpan firstPass { kRenderSpan.from, target ? kCorrectedPassFrom : kRenderSpan.to, kRenderSpan.phase };
    const ProgressSpan correctedPass { kCorrectedPassFrom, kRenderSpan.to, kRenderSpan.phase };

    if (! openOutput(run, output, out) || ! renderPass(run, output, *meter, firstPass))
        return finishOutput(run, output, false);

    auto loudness = (float) meter->loudness.integratedLufs();

    if (target && std::isfinite(loudness))
    {
        const auto miss = *target - loudness;
        const bool canRise = run.outputGainDb < run.peakPlacedGainDb + kMaxExtraDriveDb;

        if (std::abs(miss) > kLoudnessToleranceLu && (miss < 0.0f || canRise))
        {
            // The clipper and limiter took `loss` off what the gain added
            // beyond the peak placement, and take a growing share of each
            // further decibel: the step divides the miss by the share that
            // is left at this drive (about 1 - 1.5 loss / drive on speech).
            const auto drive = run.outputGainDb - run.peakPlacedGainDb;
            const auto loss = (float) (run.predictedLoudnessLufs + run.outputGainDb) - loudness;
            const auto share = drive > 1.0f ? juce::jlimit(0.25f, 1.0f, 1.0f - 1.5f * loss / drive) : 1.0f;
            setOutputGainForLoudness(run, run.outputGainDb + (miss > 0.0f ? miss / share : miss));
            meter = std::make_unique<WrittenMeter>(run);

            if (! openOutput(run, output, out) || ! renderPass(run, output, *meter, correctedPass))
                return finishOutput(run, output, false);

            loudness = (float) meter->loudness.integratedLufs();
        }

        // Short of the target: the gain reached its limit before the target.
        const auto shortfall = *target - loudness;
        result.loudnessShortfallLu = shortfall > kLoudnessMissLu ? shortfall : 0.0f;
    }

    meter->report(result);

    if (auto* series = result.series.get())
        traceFramePlans(run, *series);

    if (run.settings.expanderCurveDumpFile != juce::File())
        writeCurve(run.settings.expanderCurveDumpFile, run.expanderCurveDb);

    if (! finishOutput(run, output, true))
        return false;

    result.renderSeconds = nowSeconds() - renderStart;
    return true;
}

} // namespace larimo::engine
