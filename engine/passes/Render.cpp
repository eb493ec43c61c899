// The final render: the whole chain, configured from the analysis, with its
// latency trimmed so that output sample j is source sample j.
//
// high-pass -> stereo correction -> levelling gain -> noise reduction ->
// compressor -> expander gain -> makeup gain -> soft clipper -> tube ->
// de-esser (when asked for) -> phase alignment -> true-peak limiter -> latency
// trim -> 24-bit WAV
// (for an encoded result with a loudness target, also its first encoding, made
// beside the render from the file as it is written)
//
// The front, up to the noise reduction, is read from what the measuring pass
// kept when it could keep it.

#include "dsp/DeEsser.h"
#include "dsp/HighPass.h"
#include "dsp/PhaseAligner.h"
#include "dsp/SoftClipper.h"
#include "dsp/SpectralNR.h"
#include "dsp/StereoFix.h"
#include "dsp/TruePeakLimiter.h"
#include "dsp/TruePeakMeter.h"
#include "dsp/TubeSaturator.h"
#include "engine/passes/ChainFront.h"
#include "engine/io/EncodeStream.h"
#include "engine/analysis/LoudnessMeter.h"
#include "engine/io/OutputFile.h"
#include "engine/passes/Passes.h"
#include "engine/passes/SeriesTrace.h"

#include <cmath>
#include <cstring>
#include <optional>

namespace larimo::engine
{
namespace
{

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

// What the render writes, measured as it goes: loudness, range and true
// peak, and for a picture of the run its peaks and short-term loudness.
struct WrittenMeter
{
    WrittenMeter(const RunContext& run)
        : numChannels(run.numChannels), loudness(run.numChannels, run.sampleRate, run.tags.channelMask),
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

    // The source's time line has `n` samples here that the cuts left out.
    void skip(juce::int64 n) noexcept
    {
        if (trace)
            trace->skip(n);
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

// Of a block of n samples from `position` of a pass whose output runs
// `latency` samples behind the source: the samples to drop at its start, and
// the count after them that lie within the source's `length`.
struct Trim
{
    int drop, count;
};

Trim latencyTrim(juce::int64 position, int n, int latency, juce::int64 length)
{
    const auto q = position - latency;
    const auto drop = (int) std::clamp<juce::int64>(-q, 0, n);
    return { drop, (int) std::min<juce::int64>(length - std::max<juce::int64>(q, 0), n - drop) };
}

// The 70 Hz high-pass every pass starts with, as a section.
Biquad highPassSection(double sampleRate)
{
    HighPass highPass;
    highPass.prepare(sampleRate, 0);
    Biquad section;
    section.b0 = highPass.b0, section.b1 = highPass.b1, section.b2 = highPass.b2;
    section.a1 = highPass.a1, section.a2 = highPass.a2;
    return section;
}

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
bool renderLevelling(RunContext& run, OutputFile& output, const juce::File& out)
{
    const auto renderStart = nowSeconds();

    if (! openOutput(run, output, out))
        return false;

    HighPass highPass;
    highPass.prepare(run.sampleRate, run.numChannels);
    const bool highPassing = run.passHighPasses();
    StereoFix stereo;
    prepareFixedStereo(stereo, run);
    PhaseAligner aligner;
    aligner.prepare(run.sampleRate, run.numChannels, { highPassSection(run.sampleRate) });
    const int latency = aligner.getLatency();
    WrittenMeter written(run);

    const auto level = [&](PassBlock& b) {
        auto* const* channels = b.audio.getArrayOfWritePointers();
        if (highPassing)
            highPass.process(channels, run.numChannels, b.numSamples);
        stereo.process(channels, run.numChannels, b.numSamples);
        run.levelGainSource.fill(b.levelGain.data(), b.position, b.numSamples);

        for (int ch = 0; ch < run.numChannels; ++ch)
            juce::FloatVectorOperations::multiply(channels[ch], b.levelGain.data(), b.numSamples);

        aligner.process(channels, run.numChannels, b.numSamples);
        return true;
    };

    // Checked like the full render: a failed write is a failure.
    PauseSplicer splicer(run.pauseCuts, run.numChannels, run.sampleRate);
    std::vector<const float*> trimmed((size_t) run.numChannels);
    const auto passLength = run.length + latency;
    const auto write = [&](PassBlock& b) {
        float outputPeak = 0.0f;
        const auto keep = [&](const float* const* channels, int n) {
            if (! output.write(channels, n))
                return run.fail(kWriteFailed);

            written.add(channels, n);
            outputPeak = std::max(outputPeak, peakOf(channels, run.numChannels, n));
            return true;
        };

        const auto [drop, count] = latencyTrim(b.position, b.numSamples, latency, run.length);
        for (int ch = 0; ch < run.numChannels; ++ch)
            trimmed[(size_t) ch] = b.audio.getReadPointer(ch, drop);

        if (count > 0 && ! splicer.process(trimmed.data(), count, keep, [&](juce::int64 cut) { written.skip(cut); }))
            return false;

        // Once a block, also while the latency is still being taken off.
        if (run.meter)
            run.meter(run.sourcePeakOfBlock(b.position), outputPeak);

        run.report(kLevellingRenderSpan, (double) (b.position + b.numSamples) / (double) passLength);
        return true;
    };

    const bool completed = run.pipeline(passLength, { level, write }, run.passSource());

    if (completed)
    {
        written.report(run.result);
        if (auto* series = run.result.series.get())
            traceFramePlans(run, *series);
    }

    if (! completed)
        return false;

    run.result.renderSeconds = nowSeconds() - renderStart;
    return true;
}

namespace
{

// The chain after the front, set up for the run.
struct ChainBack
{
    explicit ChainBack(const RunContext& run)
    {
        const auto& settings = run.settings;
        const int channels = run.numChannels;
        prepareCompressor(compressor, run);
        clipper.prepare(run.sampleRate, channels, settings.oversampling);
        tube.prepare(run.sampleRate, channels);
        deEsser.prepare(run.sampleRate, channels);
        std::vector<Biquad> phases { highPassSection(run.sampleRate) };
        if (! settings.bypassTube)
            phases.push_back(tube.chans.front().shelf);
        aligner.prepare(run.sampleRate, channels, phases);
        limiter.prepare(run.sampleRate, channels, run.block, settings.oversampling);
    }

    // From the front's output to the limiter's input, with the de-esser or without.
    int delayBeforeLimiter(const RunContext& run, bool deEss) const
    {
        return (run.settings.bypassClipper ? 0 : clipper.getLatency()) + (deEss ? deEsser.getLatency() : 0)
               + aligner.getLatency();
    }

    VoiceCompressor compressor;
    SoftClipper clipper;
    TubeSaturator tube;
    DeEsser deEsser;
    // Undoes the phase of the minimum-phase filters (the 70 Hz high-pass,
    // here or in the tracks' fronts, and the tube's shelf), so that the
    // result lines up with its source at every frequency.
    PhaseAligner aligner;
    TruePeakLimiter limiter;
};


// Where the de-esser starts against the recording's own sibilance (the
// median of how far its sibilants rose over its vowels): 1 dB under it,
// taking 5 dB of every 6 above, which brings the enhanced sibilants back to
// where the recording had them (measured on a woman's and a man's voice).
constexpr float kDeEssAllowanceDb = -1.0f;

// One pass of the whole chain into `output`, measuring what it writes;
// its progress over `span`. False when cancelled or failed.
bool renderPass(RunContext& run, OutputFile& output, WrittenMeter& written, EncodeStream* encoding,
                const ProgressSpan& span)
{
    const auto& settings = run.settings;
    auto& result = run.result;
    const int channelCount = run.numChannels;

    // --- stages -----------------------------------------------------------------
    // The front only when the measuring pass could not keep its output.
    std::optional<ChainFront> front;
    if (run.frontCopy == nullptr)
        front.emplace(run, channelCount, run.stereoAnalysed);

    ChainBack chain(run);
    auto& compressor = chain.compressor;
    auto& clipper = chain.clipper;
    auto& tube = chain.tube;
    auto& deEsser = chain.deEsser;
    auto& limiter = chain.limiter;
    clipper.thresholdDb = run.clipThresholdDb;
    clipper.threshold = std::pow(10.0f, 0.05f * run.clipThresholdDb);

    // The de-esser, when asked for and the speech told where to start.
    const bool deEss = settings.deEss && std::isfinite(run.deEssThresholdDb);
    deEsser.thresholdDb = run.deEssThresholdDb + kDeEssAllowanceDb;
    // Sibilants before the first vowel are judged by the voiced level the measuring pass saw.
    deEsser.setVoicedLevelDb(run.deEssVoicedDb + run.outputGainDb);
    deEsser.reset();

    const int clipDelay = clipper.getLatency();
    juce::AudioBuffer<float> dryBuffer(channelCount, run.block + clipDelay + 1);
    dryBuffer.clear();

    // A lossy encoding raises the peaks a little: room for it under the ceiling.
    const auto limiterThresholdDb = settings.ceilingDb - TruePeakLimiter::ceilingMarginDb(settings.oversampling)
                                    - run.codec.peakDb;
    result.limiterThresholdDb = limiterThresholdDb;
    result.ceilingDb = settings.ceilingDb;
    limiter.setThreshold(std::pow(10.0f, 0.05f * limiterThresholdDb));

    const int fftLength = run.fftLength;
    const int limiterDelay = fftLength + chain.delayBeforeLimiter(run, deEss);
    const int latency = limiter.getLatency() + limiterDelay;
    result.latencySamples = latency;
    const float makeup = std::pow(10.0f, 0.05f * run.outputGainDb);

    std::vector<float> expanderGain((size_t) run.block);
    std::vector<const float*> writtenChannels((size_t) channelCount);
    PauseSplicer splicer(run.pauseCuts, channelCount, run.sampleRate);
    juce::int64 writtenFrames = 0;
    double sumChange = 0.0, sumDry = 0.0;
    juce::int64 changed = 0;
    const auto passLength = run.length + latency;

    // For a picture of the run: where the clipper and limiter acted.
    auto* series = result.series.get();
    if (series != nullptr)
    {
        for (auto* v : { &series->clipDb, &series->limitDb })
            v->assign(v->size(), 0.0f);
        for (auto* v : { &series->clipFrames, &series->limitFrames })
            v->assign(v->size(), 0);
    }

    // --- the pass, in six stages ----------------------------------------------------
    // The front (high-pass, stereo correction), the noise reduction with the
    // levelling gain, the dynamics, the phase alignment, the peak control,
    // and the writing with the meters; from the front's kept output only the
    // last four. Each stage keeps its own state and scratch.
    const auto filter = [&](PassBlock& b) {
        front->filter(b.audio.getArrayOfWritePointers(), b);
        return true;
    };

    const auto reduceNoise = [&](PassBlock& b) {
        front->reduceNoise(b.audio.getArrayOfWritePointers(), b);
        return true;
    };

    const auto dynamics = [&](PassBlock& b) {
        auto* const* block = b.audio.getArrayOfWritePointers();
        const auto p = b.position;
        const int n = b.numSamples;
        compressor.process(block, channelCount, n);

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

        return true;
    };

    const auto align = [&](PassBlock& b) {
        chain.aligner.process(b.audio.getArrayOfWritePointers(), channelCount, b.numSamples);
        return true;
    };

    const auto limit = [&](PassBlock& b) {
        auto* const* block = b.audio.getArrayOfWritePointers();
        if (series != nullptr)
            traceOvers(*series, series->limitDb, series->limitFrames, block, channelCount, b.numSamples,
                       b.position - limiterDelay, run.hop, limiterThresholdDb, [](float overDb) { return overDb; });

        limiter.process(block, channelCount, b.numSamples);
        return true;
    };

    const auto write = [&](PassBlock& b) {
        const auto p = b.position;
        const int n = b.numSamples;

        const auto [drop, count] = latencyTrim(p, n, latency, run.length);

        // What the pause cuts leave of the block goes into the file.
        float outputPeak = 0.0f;
        const auto keep = [&](const float* const* channels, int kept) {
            if (! output.write(channels, kept))
                return run.fail(kWriteFailed);

            // The encoding beside the render follows what is in the file
            // (a failed encoding says why when it is finished).
            if (encoding != nullptr)
            {
                if (! output.flushSamples())
                    return run.fail(kWriteFailed);
                writtenFrames += kept;
                encoding->written(writtenFrames);
                if (encoding->failed())
                    return false;
            }

            written.add(channels, kept);
            outputPeak = std::max(outputPeak, peakOf(channels, channelCount, kept));
            return true;
        };

        if (count > 0)
        {
            for (int ch = 0; ch < channelCount; ++ch)
                writtenChannels[(size_t) ch] = b.audio.getReadPointer(ch, drop);

            if (! splicer.process(writtenChannels.data(), count, keep, [&](juce::int64 cut) { written.skip(cut); }))
                return false;
        }

        // Once a block, also while the latency is still being taken off.
        if (run.meter)
            run.meter(run.sourcePeakOfBlock(p), outputPeak);

        run.report(span, (double) (p + n) / (double) passLength);
        return true;
    };

    const bool completed = front ? run.pipeline(passLength, { filter, reduceNoise, dynamics, align, limit, write }, run.passSource())
                                 : run.pipeline(passLength, { dynamics, align, limit, write }, run.frontCopy.get());
    if (! completed)
        return false;

    result.deEss = settings.deEss;
    result.deEssMedianDb = deEsser.stats.medianDb();
    result.deEssMaxDb = deEsser.stats.maxDb;
    result.clipperPeak = clipper.maxReductionDb;
    result.clipDistortionDb = sumDry > 0.0 ? powerDb(sumChange / sumDry + 1e-30) : -200.0f;
    result.clippedPercent = (float) (100.0 * (double) changed / (double) std::max<juce::int64>(1, passLength * channelCount));
    return true;
}

} // namespace

bool render(RunContext& run, OutputFile& output, const juce::File& out)
{
    const auto renderStart = nowSeconds();
    const auto target = run.renderTargetLufs();
    auto& result = run.result;

    const bool encodeBeside = run.encodesBesideRender();
    std::unique_ptr<EncodeStream> encoding;

    const auto startPass = [&] {
        encoding.reset();  // an encoding of an earlier pass stops before its file is dropped
        if (! openOutput(run, output, out))
            return false;
        if (! encodeBeside)
            return true;
        if (! output.startDelivery())
            return run.fail(kWriteFailed);

        DeliveryRequest request;
        request.format = run.settings.format;
        request.bitrateKbps = run.settings.bitrateKbps;
        request.ceilingDb = run.settings.ceilingDb;
        request.renderLufs = *target;  // tagged as the loudness the delivery will have
        encoding = std::make_unique<EncodeStream>(request, run.tags, output.deliveryDescriptor(), output.renderDescriptor(),
                                                  output.renderDataStart(), run.numChannels,
                                                  (int) std::lround(run.sampleRate), run.codec.loudnessLu, run.cancel);
        return true;
    };

    // A failed pass whose encoding failed first gives the encoding's reason.
    const auto passFailed = [&] {
        juce::String error;
        int kbps = 0;
        if (encoding != nullptr && encoding->failed() && ! encoding->finish(kbps, error) && result.message.isEmpty())
            return run.fail(error);
        return false;
    };

    // An encoding beside the render is held to the delivered file's
    // tolerance, less how far its encoder strays from the loudness change
    // predicted for it: a second pass of the render costs less than a
    // second encoding.
    const auto renderTolerance = [&] {
        return encodeBeside ? std::min(kRenderLoudnessToleranceLu, kDeliveredLoudnessToleranceLu - run.codec.spreadLu)
                            : kRenderLoudnessToleranceLu;
    };

    // With a loudness target a second pass may follow the first, with the
    // gain corrected by what the first one missed: the chain after the gain
    // (clipper, limiter) takes off a little of what it adds. Each pass
    // starts from a fresh temporary file; only the last is kept.
    auto meter = std::make_unique<WrittenMeter>(run);

    const ProgressSpan firstPass { kRenderSpan.from, target ? kCorrectedPassFrom : kRenderSpan.to, kRenderSpan.phase };
    const ProgressSpan correctedPass { kCorrectedPassFrom, kRenderSpan.to, kRenderSpan.phase };

    if (! startPass())
        return false;
    if (! renderPass(run, output, *meter, encoding.get(), firstPass))
        return passFailed();

    auto loudness = (float) meter->loudness.integratedLufs();

    if (target && std::isfinite(loudness))
    {
        const auto miss = *target - loudness;
        const bool canRise = run.outputGainDb < run.peakPlacedGainDb + kMaxExtraDriveDb;

        const auto tolerance = renderTolerance();

        if (std::abs(miss) > tolerance && (miss < 0.0f || canRise))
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

            if (! startPass())
                return false;
            if (! renderPass(run, output, *meter, encoding.get(), correctedPass))
                return passFailed();

            loudness = (float) meter->loudness.integratedLufs();
        }

        // Short of the target: the gain reached its limit before the target.
        const auto shortfall = *target - loudness;
        result.loudnessShortfallLu = shortfall > kLoudnessMissLu ? shortfall : 0.0f;
    }

    // The encoding is kept where the render came as near its aim as it
    // was held to (its loudness tags say the target); else the delivery
    // encodes the render afresh, tagged with what it measured.
    if (encoding != nullptr)
    {
        juce::String error;
        if (! encoding->finish(run.encodedBitrateKbps, error))
            return run.fail(error);
        const auto loudnessNow = (float) meter->loudness.integratedLufs();
        run.encodedBesideRender = std::isfinite(loudnessNow) && std::abs(*target - loudnessNow) <= renderTolerance();
    }

    meter->report(result);

    if (auto* series = result.series.get())
        traceFramePlans(run, *series);

    if (run.settings.expanderCurveDumpFile != juce::File())
        writeCurve(run.settings.expanderCurveDumpFile, run.expanderCurveDb);

    result.renderSeconds = nowSeconds() - renderStart;
    return true;
}

} // namespace larimo::engine
