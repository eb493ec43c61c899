// Gate planning and speech measurement: the gate curve that tells the noise
// reduction where speech is, the measuring pass through noise reduction and
// compressor, and from it the expander plan, the output gain and the clipper
// threshold.

#include "dsp/DeEsser.h"
#include "dsp/OnePole.h"
#include "dsp/VoiceCompressor.h"
#include "engine/analysis/LoudnessMeter.h"
#include "engine/io/TemporaryAudio.h"
#include "engine/passes/ChainFront.h"
#include "engine/passes/Passes.h"
#include "engine/passes/SeriesTrace.h"

#include <cmath>
#include <optional>

namespace larimo::engine
{

void planGate(RunContext& run)
{
    const auto& settings = run.settings;
    const int frames = run.frames;

    const float reference = run.profileLearned ? run.learnedNoiseDb : run.noiseFloorDb;
    const float threshold = reference + settings.gateMarginDb;

    std::vector<uint8_t> gateMask((size_t) frames);
    for (int i = 0; i < frames; ++i)
        gateMask[(size_t) i] = run.frameLevelDb[(size_t) i] > threshold ? 1 : 0;

    const auto gateRuns = runsOf(gateMask);
    const auto openRuns = mergeRuns(dropShortRuns(gateRuns, 2), 20, 1);

    std::vector<uint8_t> open((size_t) frames, 0);
    markRuns(open, openRuns, 3, settings.gateHoldMs / 10);

    run.steadyMask.assign((size_t) frames, 0);
    markRuns(run.steadyMask, dropShortRuns(gateRuns, settings.gateMinRunMs / 10), 0, 0);

    auto& curve = run.gateCurve;
    curve.assign((size_t) frames, 0.0f);
    for (int i = 0; i < frames; ++i)
        curve[(size_t) i] = open[(size_t) i] ? 1.0f : 0.0f;

    if (frames > 1)
    {
        // Falls linearly over the release after a run, rises over one frame before it.
        const float fall = 1.0f / (float) std::max(1, settings.gateReleaseMs / 10);
        for (int i = 1; i < frames; ++i)
            curve[(size_t) i] = std::max(curve[(size_t) i], curve[(size_t) i - 1] - fall);
        for (int i = frames - 2; i >= 0; --i)
            curve[(size_t) i] = std::max(curve[(size_t) i], curve[(size_t) i + 1] - 0.5f);
    }

    double sum = 0.0;
    for (auto v : curve)
        sum += v;

    run.result.gateOpenPercent = (float) (100.0 * sum / frames);
    run.compressorThresholdDb = run.levelledSpeechDb - 2.0f;
    run.result.compressorThresholdDb = run.compressorThresholdDb;
}

namespace
{

// The de-esser's threshold: three quarters of the recording's sibilants rise
// no further over its vowels. NaN for less than a fifth of a second of
// sibilants (the de-esser then stays off).
float deEssThresholdDb(const DeEsser::Stats& stats)
{
    uint64_t sibilants = 0;  // 5 ms each
    for (auto c : stats.excess)
        sibilants += c;

    return sibilants >= 40 ? stats.excessPercentileDb(0.5f) : NAN;
}

// The source through the render's front of the chain, kept for the render,
// and its mono mix through the compressor, measured per source frame.
bool runMeasuringPass(RunContext& run, std::vector<float>& levelDb, std::vector<float>& peakDb)
{
    const int n = run.fftLength;
    levelDb.assign((size_t) run.frames, -200.0f);
    peakDb.assign((size_t) run.frames, -200.0f);

    ChainFront front(run, run.numChannels, run.stereoAnalysed);
    VoiceCompressor compressor;
    prepareCompressor(compressor, run);

    const double c = onePoleCoefficient(0.005, run.sampleRate);
    double meanSquare = 1e-9;
    // The measurement (and the de-esser's) runs until the noise reduction has
    // given out the source's last sample; the front goes on for as long as
    // the render runs.
    const auto measuredLength = run.length + n;
    const auto passLength = std::max(measuredLength, run.renderLengthBound());
    auto copy = TemporaryAudio::createIfRoom(temporaryFolderFor(run.settings), run.numChannels, run.sampleRate, passLength);

    // With a loudness target: the loudness that the output gain then scales.
    std::optional<LoudnessMeter> loudness;
    if (run.settings.loudnessLufs.has_value())
        loudness.emplace(1, run.sampleRate);

    // With the de-esser: how far the levelled speech's sibilants rise over
    // its vowels, as the de-esser itself sees it.
    std::optional<DeEsser> sibilance;
    if (run.settings.deEss)
    {
        sibilance.emplace();
        sibilance->measureOnly = true;
        sibilance->prepare(run.sampleRate, 1);
    }

    // For a picture of the run: the speech's spectrum.
    std::optional<SpeechSpectrum> speechSpectrum;
    if (run.result.series != nullptr)
        speechSpectrum.emplace(run);

    // The frame of the current sample, found by a division only when a frame
    // boundary is crossed, and the largest arguments whose logarithms went
    // into that frame's maxima. A value at least a relative 1e-9 below such
    // an argument cannot raise the maximum (log10 is accurate to a few units
    // in the last place, far finer than the 4e-10 that margin keeps between
    // the true logarithms), so its logarithm is skipped.
    constexpr double kMargin = 1.0 - 1e-9;
    juce::int64 frameStart = 0, frameEnd = 0;
    size_t frame = 0;
    double levelArg = -1.0, peakArg = -1.0;

    // Three stages: the front's filters (and what is measured on their
    // output), the noise reduction (the bulk of the work), and the keeping
    // with the compressor and the measurement.
    const auto filter = [&](PassBlock& b) {
        front.filter(b.audio.getArrayOfWritePointers(), b);

        if (speechSpectrum)
            speechSpectrum->add(b);

        if (sibilance && b.position < measuredLength)
        {
            run.mixToMono(b);
            float* mono[] = { b.mono.data() };
            sibilance->process(mono, 1, (int) std::min<juce::int64>(b.numSamples, measuredLength - b.position));
        }

        return true;
    };

    const auto reduceNoise = [&](PassBlock& b) {
        front.reduceNoise(b.audio.getArrayOfWritePointers(), b);
        return true;
    };

    const auto measure = [&](PassBlock& b) {
        const auto position = b.position;
        const int count = b.numSamples;

        // A copy that cannot grow is given up: the render works without it.
        if (copy != nullptr && ! copy->append(b.audio.getArrayOfReadPointers(), count))
            copy.reset();

        run.mixToMono(b);
        float* mono[] = { b.mono.data() };
        compressor.process(mono, 1, count);

        if (loudness && position < measuredLength)
            loudness->add(mono, (int) std::min<juce::int64>(count, measuredLength - position));

        for (int k = 0; k < count; ++k)
        {
            const double y = mono[0][k];
            meanSquare += (y * y - meanSquare) * c;
            const auto s = position + k - n;  // the noise reduction delays by n

            if (s >= 0 && s < run.length)
            {
                if (s >= frameEnd || s < frameStart)
                {
                    frame = (size_t) (s / run.hop);
                    frameStart = (juce::int64) frame * run.hop;
                    frameEnd = frameStart + run.hop;
                    levelArg = peakArg = -1.0;
                }

                if (meanSquare > levelArg * kMargin)
                {
                    levelDb[frame] = std::max(levelDb[frame], powerDb(meanSquare));
                    levelArg = std::max(levelArg, meanSquare);
                }

                if (std::abs(y) > peakArg * kMargin)
                {
                    peakDb[frame] = std::max(peakDb[frame], amplitudeDb(y));
                    peakArg = std::max(peakArg, std::abs(y));
                }
            }
        }

        run.report(kMeasuringSpan, (double) (position + count) / (double) passLength);
        return true;
    };

    if (! run.pipeline(passLength, { filter, reduceNoise, measure }, run.passSource()))
        return false;

    // With the front kept, the render needs the high-passed copy no more.
    if (copy != nullptr)
    {
        run.frontCopy = copy->release("front of the chain");
        run.highPassedCopy.reset();
    }

    if (loudness)
        run.measuredLoudnessLufs = loudness->integratedLufs();

    if (sibilance)
    {
        run.result.deEssThresholdDb = run.deEssThresholdDb = deEssThresholdDb(sibilance->stats);
        run.deEssVoicedDb = sibilance->stats.voicedMedianDb();
    }

    if (speechSpectrum)
        speechSpectrum->finish(*run.result.series);

    return true;
}

} // namespace

void planExpander(RunContext& run, const std::vector<float>& measuredLevelDb, float thresholdDb, float depthDb)
{
    const auto& settings = run.settings;
    const int frames = run.frames;
    auto& curve = run.expanderCurveDb;
    curve.assign((size_t) frames, 0.0f);

    const float depth = depthDb;

    if (depth < 0.0f)
    {
        std::vector<uint8_t> open((size_t) frames);
        for (int i = 0; i < frames; ++i)
            open[(size_t) i] = measuredLevelDb[(size_t) i] > thresholdDb || run.activeMask[(size_t) i] != 0
                                       || (settings.expanderUsesSteadyRuns && run.steadyMask[(size_t) i] != 0)
                                   ? 1
                                   : 0;

        const int pre = std::max(0, settings.expanderPreMs / 10);
        const int post = std::max(0, settings.expanderPostMs / 10);
        const int bridge = std::max(0, settings.expanderBridgeMs / 10);

        std::vector<uint8_t> mask((size_t) frames, 0);
        markRuns(mask, runsOf(open), pre, post);

        // Closed gaps shorter than the bridge between two open stretches stay open.
        const auto marked = runsOf(mask);
        for (size_t r = 1; r < marked.size(); ++r)
        {
            const int gap = marked[r].first - marked[r - 1].second;
            if (gap > 0 && gap < bridge)
                std::fill(mask.begin() + marked[r - 1].second, mask.begin() + marked[r].first, (uint8_t) 1);
        }

        for (int i = 0; i < frames; ++i)
            curve[(size_t) i] = mask[(size_t) i] ? 0.0f : depth;

        if (frames > 1)
        {
            // Closes linearly over the fade, opens over 30 ms ahead of speech.
            const float close = depth / (float) std::max(1, settings.expanderFadeMs / 10);
            for (int i = 1; i < frames; ++i)
                curve[(size_t) i] = std::max(curve[(size_t) i], curve[(size_t) i - 1] + close);
            for (int i = frames - 2; i >= 0; --i)
                curve[(size_t) i] = std::max(curve[(size_t) i], curve[(size_t) i + 1] + depth / 3.0f);
        }
    }

    // Breaths go down by as much again, wherever the expander stands.
    if (run.breathCurveDb.size() == curve.size())
        for (size_t i = 0; i < curve.size(); ++i)
            curve[i] += run.breathCurveDb[i];

    run.expanderGainSource = LevelGainSource(curve, run.hop);
}

bool measureSpeech(RunContext& run)
{
    const auto start = nowSeconds();

    std::vector<float> levelDb, peakDb;
    if (! runMeasuringPass(run, levelDb, peakDb))
        return false;


    run.result.measureSeconds = nowSeconds() - start;
    planFromMeasurement(run, levelDb, peakDb);
    return true;
}

void planFromMeasurement(RunContext& run, const std::vector<float>& levelDb, const std::vector<float>& peakDb)
{
    const auto& settings = run.settings;
    auto& result = run.result;

    // --- residual noise and speech bursts -------------------------------------
    std::vector<float> residual;
    for (int i = 0; i < run.frames; ++i)
        if (run.paddedSpeechMask[(size_t) i] == 0 && levelDb[(size_t) i] > -150.0f)
            residual.push_back(levelDb[(size_t) i]);

    const float residualNoiseDb = residual.size() > 10 ? percentile(std::move(residual), 0.9f) : -90.0f;

    int burstCount = 0;
    float quietest = 1000.0f;
    for (const auto& [first, end] : run.burstRuns)
    {
        const float m = *std::max_element(levelDb.begin() + first, levelDb.begin() + end);
        if (m >= residualNoiseDb + 4.0f)
        {
            ++burstCount;
            quietest = std::min(quietest, m);
        }
    }

    const float quietestBurstDb = burstCount > 0 ? quietest : residualNoiseDb + 6.0f;
    const float thresholdDb = std::min(quietestBurstDb - 3.0f, residualNoiseDb + settings.expanderResidualMarginDb);
    const float depthDb = settings.bypassExpander ? 0.0f : settings.expanderDepthDb;
    planExpander(run, levelDb, thresholdDb, depthDb);

    result.residualNoiseDb = residualNoiseDb;
    result.speechBurstCount = burstCount;
    result.quietestBurstDb = quietestBurstDb;
    result.expanderThresholdDb = result.expanderThreshold2Db = thresholdDb;
    result.expanderDepthDb = depthDb;

    // --- output gain and clipper threshold ---------------------------------------
    std::vector<float> peaks;
    float maxPeak = -200.0f;
    for (int i = 0; i < run.frames; ++i)
    {
        if (run.paddedSpeechMask[(size_t) i] != 0 && peakDb[(size_t) i] > -150.0f)
        {
            peaks.push_back(peakDb[(size_t) i]);
            maxPeak = std::max(maxPeak, peakDb[(size_t) i]);
        }
    }

    // The measurement was mono; channels peak higher.
    const float p99 = percentile(std::move(peaks), 0.99f) + run.stereoPeakExcessDb;
    maxPeak += run.stereoPeakExcessDb;

    const float top = settings.ceilingDb + (settings.bypassClipper ? 0.0f : settings.clipperHeadroomDb);
    run.outputGainDb = std::min(top - p99, top + 4.0f - maxPeak);
    run.clipThresholdDb = run.outputGainDb + p99 - 1.775f;
    run.peakPlacedGainDb = run.outputGainDb;
    run.topClipThresholdDb = run.clipThresholdDb;

    if (settings.loudnessLufs.has_value())
    {
        // The channels' loudness is the measured mono loudness plus their
        // excess over the mono mix; the output gain scales it.
        result.loudnessTargetLufs = *settings.loudnessLufs;
        run.predictedLoudnessLufs = run.measuredLoudnessLufs + run.channelLoudnessExcessLu;

        // A render encoded as it is made allows at once for what the clipper
        // and limiter take off (which a second pass corrects otherwise).
        const float allowance = run.encodesBesideRender() ? kFirstPassLimitingLossLu : 0.0f;

        if (std::isfinite(run.predictedLoudnessLufs))
            setOutputGainForLoudness(run, (float) (*run.renderTargetLufs() - run.predictedLoudnessLufs) + allowance);
    }

    result.outputGainDb = run.outputGainDb;
    result.clipThresholdDb = run.clipThresholdDb;
}

void setOutputGainForLoudness(RunContext& run, float gainDb)
{
    run.outputGainDb = std::min(gainDb, run.peakPlacedGainDb + kMaxExtraDriveDb);
    run.clipThresholdDb = run.topClipThresholdDb + std::min(0.0f, run.outputGainDb - run.peakPlacedGainDb);
    run.result.outputGainDb = run.outputGainDb;
    run.result.clipThresholdDb = run.clipThresholdDb;
}

} // namespace larimo::engine
