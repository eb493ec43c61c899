// Speech and level analysis: the stereo pass that decides the stereo
// correction, and the level pass that finds the speech and plans the
// levelling curve.

#include "dsp/Biquad.h"
#include "dsp/HighPass.h"
#include "dsp/StereoFix.h"
#include "engine/analysis/LoudnessMeter.h"
#include "engine/passes/Passes.h"
#include "engine/passes/SeriesTrace.h"
#include "engine/passes/SourceIntake.h"
#include "engine/analysis/VoiceFeatures.h"
#include "engine/analysis/VoicesLeveller.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace larimo::engine
{

bool analyseStereo(RunContext& run)
{
    if (run.numChannels != 2 || run.settings.bypassStereoFix)
        return true;

    const auto start = nowSeconds();
    auto& result = run.result;

    std::vector<float> meanLL((size_t) run.frames, 0.0f), meanRR((size_t) run.frames, 0.0f),
        meanLR((size_t) run.frames, 0.0f);

    // The first pass over the source: it takes in the source for the others.
    SourceIntake intake(run);

    // The decision is made on the high-passed source, whether or not the
    // chain high-passes it.
    HighPass highPass;
    highPass.prepare(run.sampleRate, 2);

    // Measuring only: a 150 Hz high-pass keeps rumble and bass out of the decision.
    Biquad measureLeft, measureRight;
    measureLeft.setHighPass(run.sampleRate, 150.0, 0.7071);
    measureRight = measureLeft;

    const auto meter = [&](PassBlock& b) {
        intake.meter(b);
        return true;
    };

    const auto filter = [&](PassBlock& b) {
        if (run.settings.bypassHighPass)
            highPass.process(b.audio.getArrayOfWritePointers(), 2, b.numSamples);
        else
            intake.highPass(b);
        return true;
    };

    const auto measure = [&](PassBlock& b) {
        const auto position = b.position;
        const int n = b.numSamples;
        const auto* left = b.audio.getReadPointer(0);
        const auto* right = b.audio.getReadPointer(1);
        auto frame = (int) (position / run.hop);
        // Local copies keep the filters' state in registers.
        auto filterLeft = measureLeft, filterRight = measureRight;

        for (int offset = 0; offset < n; offset += run.hop, ++frame)
        {
            const int m = std::min(run.hop, n - offset);
            double ll = 0.0, rr = 0.0, lr = 0.0;

            for (int i = offset; i < offset + m; ++i)
            {
                const double l = filterLeft.process(left[i]);
                const double r = filterRight.process(right[i]);
                ll += l * l;
                rr += r * r;
                lr += l * r;
            }

            meanLL[(size_t) frame] = (float) (ll / m);
            meanRR[(size_t) frame] = (float) (rr / m);
            meanLR[(size_t) frame] = (float) (lr / m);
        }

        measureLeft = filterLeft;
        measureRight = filterRight;

        run.report(kStereoAnalysisSpan, (double) (position + n) / (double) run.length);
        return true;
    };

    const bool completed = run.pipeline(run.length, { meter, filter, measure });

    if (! completed)
        return false;

    intake.finish();

    // Only the loudest quarter of the file decides.
    std::vector<float> energy((size_t) run.frames);
    for (size_t i = 0; i < energy.size(); ++i)
        energy[i] = std::max(meanLL[i], meanRR[i]);

    const float threshold = percentile(energy, 0.75f);
    double sumLL = 0.0, sumRR = 0.0, sumLR = 0.0;

    for (size_t i = 0; i < energy.size(); ++i)
    {
        if (energy[i] >= threshold && energy[i] > 1e-12f)
        {
            sumLL += meanLL[i];
            sumRR += meanRR[i];
            sumLR += meanLR[i];
        }
    }

    StereoFix::Info info;
    const auto m = StereoFix::compute(sumLL, sumRR, sumLR, &info, false, false);
    run.stereoMatrix = { m.ll, m.lr, m.rl, m.rr };

    run.stereoAnalysed = result.stereoAnalysed = true;
    result.stereoInfo = info;
    std::copy(run.stereoMatrix.begin(), run.stereoMatrix.end(), result.stereoMatrix);
    result.stereoSeconds = nowSeconds() - start;
    return true;
}

namespace
{

// Fills the per-frame levels and peaks of the whole file, and with
// `features` what the voices leveller needs.
bool measureLevels(RunContext& run, VoiceFeatures* features)
{
    run.frameLevelDb.assign((size_t) run.frames, -200.0f);
    run.framePeakDb.assign((size_t) run.frames, -200.0f);
    run.frameMonoPeakDb.assign((size_t) run.frames, -200.0f);

    HighPass highPass;
    highPass.prepare(run.sampleRate, run.numChannels);
    const bool highPassing = run.passHighPasses();
    const bool applyMatrix = run.numChannels == 2 && ! run.stereoMatrixIsIdentity();

    // The first pass over the source (no stereo analysis before it) takes in
    // the source for the others.
    std::optional<SourceIntake> intake;
    if (! run.sourceTaken)
        intake.emplace(run);

    // With a loudness target: how much louder the channels are than their
    // mono mix, which the measuring pass works on.
    const bool forTarget = run.settings.loudnessLufs.has_value();
    std::optional<LoudnessMeter> channelLoudness, monoLoudness;

    if (forTarget)
    {
        channelLoudness.emplace(run.numChannels, run.sampleRate, run.tags.channelMask);
        monoLoudness.emplace(1, run.sampleRate);
    }

    MillisecondEnvelope envelope;
    if (run.keepEnvelope)
        envelope.prepare(run.sampleRate, run.length);

    // The intake reads the block before the rest works on it in place; its
    // high-pass follows on the same stage, which balances the two.
    const auto filter = [&](PassBlock& b) {
        if (intake)
        {
            intake->meter(b);
            intake->highPass(b);
        }
        else if (highPassing)
            highPass.process(b.audio.getArrayOfWritePointers(), run.numChannels, b.numSamples);
        return true;
    };

    const auto reportProgress = [&](const PassBlock& b) {
        run.report(kLevelAnalysisSpan, (double) (b.position + b.numSamples) / (double) run.length);
    };

    const auto measure = [&](PassBlock& b) {
        const auto position = b.position;
        const int n = b.numSamples;
        if (applyMatrix)
            run.applyStereoMatrix(b);

        run.mixToMono(b);

        if (run.keepEnvelope)
            envelope.add(b.mono.data(), n);

        if (forTarget)
        {
            const float* mono[] = { b.mono.data() };
            channelLoudness->add(b.audio.getArrayOfReadPointers(), n);
            monoLoudness->add(mono, n);
        }

        auto frame = (int) (position / run.hop);

        for (int offset = 0; offset < n; offset += run.hop, ++frame)
        {
            const int m = std::min(run.hop, n - offset);
            double sum = 0.0;
            float monoPeak = 0.0f, peak = 0.0f;

            for (int i = offset; i < offset + m; ++i)
            {
                const float x = b.mono[(size_t) i];
                sum += (double) x * x;
                monoPeak = std::max(monoPeak, std::abs(x));
            }

            for (int ch = 0; ch < run.numChannels; ++ch)
            {
                const auto range = juce::FloatVectorOperations::findMinAndMax(b.audio.getReadPointer(ch, offset), m);
                peak = std::max({ peak, -range.getStart(), range.getEnd() });
            }

            run.frameLevelDb[(size_t) frame] = powerDb(sum / m);
            run.framePeakDb[(size_t) frame] = amplitudeDb(peak);
            run.frameMonoPeakDb[(size_t) frame] = amplitudeDb(monoPeak);
        }

        if (features == nullptr && ! run.settings.dehum)
            reportProgress(b);
        return true;
    };

    // Hum, from the mono mix, on a stage of its own.
    std::optional<HumDetector> hum;
    if (run.settings.dehum)
        hum.emplace(run.sampleRate);

    const auto detectHum = [&](PassBlock& b) {
        hum->add(b.mono.data(), b.numSamples);
        if (features == nullptr)
            reportProgress(b);
        return true;
    };

    // The voices' features from the mono mix, on a stage of their own.
    const auto gatherFeatures = [&](PassBlock& b) {
        features->add(b.mono.data(), b.numSamples);
        reportProgress(b);
        return true;
    };

    std::vector<PassStage> stages { readingStage, filter, measure };
    if (hum)
        stages.push_back(detectHum);
    if (features != nullptr)
        stages.push_back(gatherFeatures);

    // Before the intake has kept the copy, the pass reads the source.
    if (! run.pipeline(run.length, stages, intake ? run.reader.get() : run.passSource()))
        return false;

    if (intake)
        intake->finish();

    if (features != nullptr)
        features->finish();

    if (hum)
    {
        run.hum = hum->finish();
        auto& r = run.result;
        r.dehum = true;
        r.humHz = run.hum.found ? (float) run.hum.fundamentalHz : 0.0f;
        r.humHarmonics = run.hum.harmonics;
        r.humHighestHarmonic = run.hum.highestHarmonic;
        r.humLevelDb = run.hum.levelDb;
    }

    if (run.keepEnvelope)
    {
        envelope.finish();
        run.envelope = std::move(envelope.bins);
    }

    if (forTarget)
    {
        const auto excess = channelLoudness->integratedLufs() - monoLoudness->integratedLufs();
        run.channelLoudnessExcessLu = std::isfinite(excess) ? (float) excess : 0.0f;
    }

    return true;
}

void writeMask(const juce::File& file, const std::vector<uint8_t>& mask)
{
    file.deleteFile();
    juce::FileOutputStream out(file, 16384);

    if (out.openedOk())
        out.write(mask.data(), mask.size());
}

// Hold the last known gain forward and the next known one backward; a frame
// without either takes the smaller of the two.
void fillUnknownGains(std::vector<float>& gain, const std::vector<uint8_t>& known)
{
    const auto n = gain.size();
    std::vector<double> forward(n, 1e9), backward(n, 1e9);
    double last = 1e9;

    for (size_t i = 0; i < n; ++i)
    {
        if (known[i])
            last = gain[i];
        forward[i] = last;
    }

    last = 1e9;
    for (size_t i = n; i-- > 0;)
    {
        if (known[i])
            last = gain[i];
        backward[i] = last;
    }

    for (size_t i = 0; i < n; ++i)
    {
        if (known[i])
            continue;

        const double g = std::min(forward[i], backward[i]);
        gain[i] = g > 1e8 ? 0.0f : (float) g;
    }
}

// Whether frame i is speech that decides the levelling.
bool levelsBy(const RunContext& run, size_t i)
{
    return run.activeMask[i] != 0 && run.speechMask[i] != 0 && (run.ownVoiceMask.empty() || run.ownVoiceMask[i] != 0);
}

// The speech level around each frame, with `gainDb` (one value per frame,
// or none) applied first: the mean power of the speech frames within about a
// second, in dB; -200 where too little speech is near.
std::vector<float> blurredSpeechLevels(const RunContext& run, const float* gainDb)
{
    const auto frames = (size_t) run.frames;
    std::vector<double> weight(frames, 0.0), density(frames, 0.0);

    for (size_t i = 0; i < frames; ++i)
    {
        if (levelsBy(run, i))
        {
            const float level = run.frameLevelDb[i] + (gainDb != nullptr ? gainDb[i] : 0.0f);
            weight[i] = std::pow(10.0, level / 10.0);
            density[i] = 1.0;
        }
    }

    blur3(weight, 100);
    blur3(density, 100);

    std::vector<float> blurred(frames, -200.0f);
    for (size_t i = 0; i < frames; ++i)
        if (density[i] > 0.02)
            blurred[i] = powerDb(weight[i] / density[i]);

    return blurred;
}

// The blurred levels of the speech frames.
std::vector<float> speechLevelsOf(const RunContext& run, const std::vector<float>& blurred)
{
    std::vector<float> levels;
    for (size_t i = 0; i < blurred.size(); ++i)
        if (blurred[i] > -200.0f && levelsBy(run, i))
            levels.push_back(blurred[i]);
    return levels;
}

// The gain to add to a levelling curve so that the 95th percentile of the
// levelled speech peaks sits at -7 dBFS.
float peakPlacementOffset(const RunContext& run, const std::vector<float>& gain)
{
    std::vector<float> peaks;
    for (size_t i = 0; i < gain.size(); ++i)
        if (levelsBy(run, i))
            peaks.push_back(run.framePeakDb[i] + gain[i]);

    return peaks.empty() ? -7.0f : -7.0f - percentile(peaks, 0.95f);
}

// The voices leveller's curve (dB per frame), its peaks placed as the classic
// curve's are; in the pauses never above `classicCurve`, so that no pause's
// noise is raised above what the classic leveller leaves there. Also leaves
// the levelled speech level and the voices found.
std::vector<float> voicesLevelling(RunContext& run, const VoiceFeatures& features, const std::vector<float>& classicCurve)
{
    // Another's voice on this microphone is no voice of its own.
    auto active = run.activeMask;
    for (size_t i = 0; i < run.ownVoiceMask.size(); ++i)
        active[i] = active[i] != 0 && run.ownVoiceMask[i] != 0 ? 1 : 0;

    // The adaptive noise reduction takes the noise out from under the voices:
    // they are judged without it, so that hiss does not make a quiet voice
    // read louder than it is.
    const auto noise = run.settings.nr == NoiseReduction::adaptive
                           ? noiseUnderSpeech(features.frames, run.paddedSpeechMask, run.frameLevelDb)
                           : std::vector<float> {};
    const auto plan = planVoices(features.frames, run.speechRuns, active, run.frameLevelDb,
                                 (double) run.hop / run.sampleRate, noise);
    run.result.voiceCount = plan.voiceCount;

    // The pauses do not count in the peak placement, so the offset found
    // without their ceiling holds with it.
    const float offset = peakPlacementOffset(run, voicesCurve(plan, run.frames, {}));
    std::vector<float> pauseCeiling(classicCurve.size());
    for (size_t i = 0; i < pauseCeiling.size(); ++i)
        pauseCeiling[i] = classicCurve[i] - offset;

    auto curve = voicesCurve(plan, run.frames, pauseCeiling);
    for (auto& g : curve)
        g += offset;

    run.levelledSpeechDb = percentile(speechLevelsOf(run, blurredSpeechLevels(run, curve.data())), 0.5f);
    return curve;
}

} // namespace

namespace
{

bool levelsVoices(const EnhanceSettings& settings)
{
    return settings.leveller == Leveller::voices && ! settings.bypassLevelling;
}

} // namespace

bool analyseLevels(RunContext& run)
{
    return measureSourceLevels(run) && planLevels(run);
}

bool measureSourceLevels(RunContext& run)
{
    run.result.leveller = run.settings.leveller;

    // The voices leveller and the breaths' planning read the voices' features.
    if (levelsVoices(run.settings) || run.settings.breathReductionDb < 0.0f)
        run.voiceFeatures = std::make_shared<VoiceFeatures>(run.sampleRate, run.hop, run.frames);

    return measureLevels(run, run.voiceFeatures.get());
}

bool planLevels(RunContext& run)
{
    auto& result = run.result;
    const auto& settings = run.settings;
    const int frames = run.frames;

    // --- silence and speech ----------------------------------------------------
    // Too little to tell speech from noise by: a file shorter than that
    // with sound in it is too short, anything else silent.
    const auto activity = activityThreshold(run.frameLevelDb);
    if (! activity)
        return run.fail(frames < kMinAudibleFrames
                                && std::any_of(run.frameLevelDb.begin(), run.frameLevelDb.end(), [](float l) { return l > kAudibleDb; })
                            ? kTooShort
                            : kAlmostSilent);

    run.noiseFloorDb = activity->noiseFloorDb;
    const float threshold = activity->thresholdDb;

    run.activeMask.assign((size_t) frames, 0);
    for (int i = 0; i < frames; ++i)
        run.activeMask[(size_t) i] = run.frameLevelDb[(size_t) i] > threshold ? 1 : 0;

    const auto activeRuns = runsOf(run.activeMask);
    run.speechRuns = mergeRuns(activeRuns, 20, 5);
    run.burstRuns = mergeRuns(activeRuns, 5, 6);

    run.speechMask.assign((size_t) frames, 0);
    markRuns(run.speechMask, run.speechRuns, 0, 0);
    run.paddedSpeechMask.assign((size_t) frames, 0);
    markRuns(run.paddedSpeechMask, run.speechRuns, 15, 15);

    const auto padded = std::count(run.paddedSpeechMask.begin(), run.paddedSpeechMask.end(), (uint8_t) 1);
    result.speechPercent = (float) (100.0 * (double) padded / frames);

    if (settings.speechMaskDumpFile != juce::File())
        writeMask(settings.speechMaskDumpFile, run.paddedSpeechMask);

    // --- speech level: a one-second neighbourhood average of speech frames ------
    auto blurred = blurredSpeechLevels(run, nullptr);
    auto speechLevels = speechLevelsOf(run, blurred);

    if (speechLevels.size() < 20)
        return run.fail(kNoSpeech);

    run.speechLevelDb = percentile(speechLevels, 0.5f);
    speechLevels = {};
    result.noiseFloorDb = run.noiseFloorDb;
    result.speechLevelDb = run.speechLevelDb;

    // --- levelling curve (dB per frame) ------------------------------------------
    std::vector<float>& gain = blurred;  // reused in place: each frame reads only its own level
    std::vector<uint8_t> known((size_t) frames, 0);

    for (int i = 0; i < frames; ++i)
    {
        if (blurred[(size_t) i] > -150.0f)
        {
            gain[(size_t) i] = std::clamp(run.speechLevelDb - blurred[(size_t) i], -12.0f, 10.0f);
            known[(size_t) i] = 1;
        }
    }

    fillUnknownGains(gain, known);
    known = {};

    if (frames > 1)
    {
        // A 0.4 s one-pole in both directions, so the curve is not delayed.
        constexpr double a = 0.975309908, b = 0.024690092;
        for (int i = 1; i < frames; ++i)
            gain[(size_t) i] = (float) (a * gain[(size_t) i - 1] + b * gain[(size_t) i]);
        for (int i = frames - 2; i >= 0; --i)
            gain[(size_t) i] = (float) (a * gain[(size_t) i + 1] + b * gain[(size_t) i]);

        // Rises of at most 0.06 dB per frame from either side: a loud word is
        // turned down before it starts.
        for (int i = 1; i < frames; ++i)
            gain[(size_t) i] = std::min(gain[(size_t) i], gain[(size_t) i - 1] + 0.06f);
        for (int i = frames - 2; i >= 0; --i)
            gain[(size_t) i] = std::min(gain[(size_t) i], gain[(size_t) i + 1] + 0.06f);
    }

    // Peak placement: the 95th percentile of levelled speech peaks at -7 dBFS.
    const float offset = peakPlacementOffset(run, gain);

    for (auto& g : gain)
        g += offset;

    run.levelledSpeechDb = offset + run.speechLevelDb;

    if (levelsVoices(settings))
        gain = voicesLevelling(run, *run.voiceFeatures, gain);

    if (settings.bypassLevelling)
    {
        std::fill(gain.begin(), gain.end(), 0.0f);
        run.levelledSpeechDb = run.speechLevelDb;
    }

    result.levelledSpeechDb = run.levelledSpeechDb;

    // How far channel peaks exceed the mono mix's peaks.
    if (run.numChannels > 1)
    {
        std::vector<float> excess;
        for (int i = 0; i < frames; ++i)
            if (run.activeMask[(size_t) i])
                excess.push_back(run.framePeakDb[(size_t) i] - run.frameMonoPeakDb[(size_t) i]);

        run.stereoPeakExcessDb = std::clamp(percentile(excess, 0.95f), 0.0f, 6.0f);
    }
    else
    {
        run.stereoPeakExcessDb = 0.0f;
    }

    result.stereoPeakExcessDb = run.stereoPeakExcessDb;
    run.levelGainSource = LevelGainSource(gain, run.hop);
    planEdits(run);
    run.voiceFeatures.reset();
    return true;
}

} // namespace larimo::engine
