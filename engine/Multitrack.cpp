// The multitrack run: every track's analysis pass, the bleed plan over all of
// them, every track's front of the chain into a temporary copy, the mix (and
// the stems), then every pass of a single run on the mix with the front's
// work (high-pass, levelling, noise reduction, gate, stereo correction) left
// out.

#include "engine/Multitrack.h"

#include "engine/analysis/BleedPlan.h"
#include "engine/passes/ChainFront.h"
#include "engine/io/OutputFile.h"
#include "engine/passes/Passes.h"
#include "engine/io/Resampler.h"
#include "engine/io/SourceReader.h"
#include "engine/io/TemporaryAudio.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace larimo
{
using namespace engine;

namespace
{

const juce::String kNoTrackSpeaks("No speech found on any track");
const juce::String kMixing("Mixing");
const juce::String kCannotWriteStem("Cannot write the stem ");

// Where the parts of the run take the progress: every track's analysis,
// every track's noise learning and front, the mixing, the mix's own run.
constexpr float kAnalysedAt = 0.15f, kFrontsAt = 0.55f, kMixedAt = 0.6f;

// The most a track's speech level is moved to meet the others' (its
// levelling has brought it near them already).
constexpr float kMostTrackGainDb = 30.0f;

// A pan position's gains: constant power, 0 in the middle.
std::pair<float, float> panGains(float position)
{
    const auto angle = (position + 1.0f) * juce::MathConstants<float>::pi * 0.25f;
    return { std::cos(angle), std::sin(angle) };
}

// The mean power of `power` over the frames where `mask` is set.
double meanOver(const std::vector<float>& power, const std::vector<uint8_t>& mask)
{
    double sum = 0.0;
    size_t count = 0;
    for (size_t k = 0; k < std::min(power.size(), mask.size()); ++k)
        if (mask[k] != 0)
            sum += power[k], ++count;
    return count > 0 ? sum / (double) count : 0.0;
}

// With the adaptive noise reduction, the mean power over `own` with the
// noise left on the track taken out of each frame (never below a hundredth
// of it): the noise is the mean power where the microphone hears no voice,
// neither its own nor another's. Without it, or where no such frames are
// there, the plain mean over `own`.
double ownPowerWithoutNoise(const std::vector<float>& power, const BleedPlan::Microphone& mic, bool takeNoiseOut)
{
    std::vector<uint8_t> quiet(std::min(mic.own.size(), mic.bleed.size()));
    for (size_t k = 0; k < quiet.size(); ++k)
        quiet[k] = mic.own[k] == 0 && mic.bleed[k] == 0 ? 1 : 0;

    if (! takeNoiseOut || std::count(quiet.begin(), quiet.end(), (uint8_t) 1) < 50)
        return meanOver(power, mic.own);

    const double noise = meanOver(power, quiet);
    double sum = 0.0;
    size_t count = 0;
    for (size_t k = 0; k < std::min(power.size(), mic.own.size()); ++k)
        if (mic.own[k] != 0)
            sum += std::max((double) power[k] - noise, 0.01 * power[k]), ++count;
    return count > 0 ? sum / (double) count : 0.0;
}

struct Track
{
    EnhanceSettings settings;
    EnhanceResult result;
    Enhancer::ProgressCallback progress;
    Enhancer::MeterCallback meter;
    std::unique_ptr<RunContext> run;
    std::vector<float> sourceEnvelope;     // until the bleed plan
    std::unique_ptr<TemporaryAudio> processed;
    std::vector<float> processedGrid;      // the front's output power per grid frame
    double rate = 0.0;
    juce::int64 length = 0;
    double seconds = 0.0;
    float done = 0.0f;  // of its stage
};

// The front of the chain on one track (high-pass, stereo correction,
// levelling, noise reduction with its gate), mixed to mono, its latency
// trimmed, into `into`; its level per millisecond into `level`.
bool renderFront(RunContext& run, TemporaryAudio& into, MillisecondEnvelope& level)
{
    ChainFront front(run, run.numChannels, run.stereoAnalysed);
    const int latency = front.latency();
    level.prepare(run.sampleRate, run.length);

    const auto filter = [&](PassBlock& b) {
        front.filter(b.audio.getArrayOfWritePointers(), b);
        return true;
    };

    const auto reduce = [&](PassBlock& b) {
        front.reduceNoise(b.audio.getArrayOfWritePointers(), b);
        run.mixToMono(b);

        const auto skip = (int) std::clamp<juce::int64>(latency - b.position, 0, b.numSamples);
        const float* mono[] = { b.mono.data() + skip };
        const int n = b.numSamples - skip;

        if (n > 0)
        {
            if (! into.append(mono, n))
                return run.fail(kTemporaryFailed);

            level.add(mono[0], n);
        }

        run.report(ProgressSpan { kNoiseLearningSpan.to, 1.0f, phase::enhancing },
                   (double) (b.position + b.numSamples) / (double) (run.length + latency));
        return true;
    };

    if (! run.pipeline(run.length + latency, { filter, reduce }, run.passSource()))
        return false;

    level.finish();
    return true;
}

// One track's processed copy at the mix's rate, block after block; silence
// after its end.
class TrackStream
{
public:
    TrackStream(std::unique_ptr<juce::AudioFormatReader> copy, double mixRate) : reader(std::move(copy))
    {
        if (reader->sampleRate != mixRate)
            resampler.emplace(reader->sampleRate, mixRate);
    }

    // n samples into `out`; false when the copy cannot be read.
    bool pull(float* out, int n)
    {
        if (! resampler)
            return read(out, n);

        while (resampler->ready() < (size_t) n && position < reader->lengthInSamples)
        {
            constexpr int kChunk = 8192;
            chunk.resize(kChunk);
            const auto m = (int) std::min<juce::int64>(kChunk, reader->lengthInSamples - position);

            if (! read(chunk.data(), m))
                return false;

            resampler->push(chunk.data(), m);

            if (position >= reader->lengthInSamples)
                resampler->finish();
        }

        const int got = resampler->pull(out, n);
        std::fill(out + got, out + n, 0.0f);
        return true;
    }

private:
    bool read(float* out, int n)
    {
        const auto available = (int) std::clamp<juce::int64>(reader->lengthInSamples - position, 0, n);
        std::fill(out + available, out + n, 0.0f);
        float* channels[] = { out };

        if (available > 0 && ! reader->read(channels, 1, position, available))
            return false;

        position += available;
        return true;
    }

    std::unique_ptr<juce::AudioFormatReader> reader;
    std::optional<Resampler> resampler;
    juce::int64 position = 0;
    std::vector<float> chunk;
};

// The gate's linear gain per grid frame, read per sample: each frame's value
// at its centre, linear in between.
float gateAt(const std::vector<float>& gain, double seconds)
{
    const auto x = seconds * (1000.0 / BleedPlan::kGridMs) - 0.5;
    if (x <= 0.0)
        return gain.front();
    const auto k = (size_t) x;
    if (k + 1 >= gain.size())
        return gain.back();
    const auto frac = (float) (x - (double) k);
    return gain[k] + frac * (gain[k + 1] - gain[k]);
}

class MultitrackRun
{
public:
    MultitrackRun(const std::vector<juce::File>& files, const EnhanceSettings& s, const MultitrackSettings& m,
                  Enhancer::ProgressCallback& p, const std::atomic<bool>& c)
        : inputs(files), settings(s), options(m), progress(p), cancel(c), tracks(files.size())
    {
        result.tracks.resize(files.size());
    }

    MultitrackResult run(const juce::File& out)
    {
        const auto start = nowSeconds();

        if (analyseTracks() && planTracks() && mixTracks() && enhanceMix(out))
            result.mix.totalSeconds = nowSeconds() - start;

        return std::move(result);
    }

private:
    bool failTrack(size_t i, const juce::String& message)
    {
        std::lock_guard lock(mutex);

        // The first failure is the one to tell: it is recorded before the
        // others are told to stop, so none of their cancellations can come first.
        if (result.mix.message.isEmpty())
        {
            result.failedTrack = (int) i;
            result.mix.message = message;
        }

        stop = true;  // the other tracks end at their next block
        return false;
    }

    bool failMix(const juce::String& message)
    {
        result.mix.ok = false;
        result.mix.message = message;
        result.mix.outputPath.clear();
        return false;
    }

    // Progress comes from the tracks' threads as well: one at a time, never back.
    void report(float fraction, const juce::String& phase)
    {
        std::lock_guard lock(mutex);
        reported = std::max(reported, fraction);
        if (progress)
            progress(reported, phase);
    }

    // A track's progress within the tracks' part of the run: its stage
    // (0: analysis, 1: noise and front) done as far as `fraction` of its
    // single run says, weighted by its length.
    void reportTrack(size_t i, float fraction, const juce::String& phase)
    {
        if (cancel.load())
            stop = true;

        auto& t = tracks[i];
        const auto& ctx = *t.run;
        const float analysedAt = ctx.progressStart + (ctx.progressEnd - ctx.progressStart) * kLevelAnalysisSpan.to;
        const float local = stage == 0 ? std::min(1.0f, fraction / analysedAt)
                                       : juce::jlimit(0.0f, 1.0f, (fraction - analysedAt) / (1.0f - analysedAt));
        double done = 0.0;
        {
            std::lock_guard lock(mutex);
            t.done = local;
            for (const auto& x : tracks)
                done += x.seconds * x.done;
        }

        const float from = stage == 0 ? 0.0f : kAnalysedAt, to = stage == 0 ? kAnalysedAt : kFrontsAt;
        report(from + (to - from) * (float) std::min(1.0, done / std::max(1e-9, totalSeconds)),
               "Track " + juce::String((int) i + 1) + " of " + juce::String((int) tracks.size()) + ": " + phase);
    }

    // `work` on every track, the tracks side by side on the run's threads
    // (each pass of a track then on one); false when one of them fails.
    bool forEachTrack(const std::function<bool(size_t)>& work)
    {
        std::atomic<size_t> next { 0 };
        std::atomic<bool> failed { false };
        std::exception_ptr error;

        const auto loop = [&] {
            try
            {
                for (size_t i; ! failed.load() && (i = next.fetch_add(1)) < tracks.size();)
                    if (! work(i))
                        failed = true;
            }
            catch (...)
            {
                std::lock_guard lock(mutex);
                error = std::current_exception();
                failed = true;
            }
        };

        std::vector<std::thread> threads;

        try
        {
            for (size_t w = 1; w < workers; ++w)
                threads.emplace_back(loop);
        }
        catch (const std::system_error&)
        {
            // No thread to spare: the ones started and this one share the tracks.
        }

        loop();
        for (auto& t : threads)
            t.join();

        if (error)
            std::rethrow_exception(error);

        return ! failed;
    }

    // Opens every track and runs its level pass, keeping its envelope.
    bool analyseTracks()
    {
        workers = (size_t) std::clamp(threadCountFor(settings), 1, (int) tracks.size());

        for (size_t i = 0; i < tracks.size(); ++i)
        {
            auto& t = tracks[i];
            t.settings = settings;
            t.settings.renderMode = RenderMode::full;
            t.settings.format = DeliveryFormat::wav;
            t.settings.gatherSeries = false;
            t.settings.expanderCurveDumpFile = t.settings.speechMaskDumpFile = juce::File();
            if (workers > 1)
                t.settings.threads = 1;
            t.progress = [this, i](float f, const juce::String& phase) { reportTrack(i, f, phase); };
            // The tracks stop at the user's cancel (passed on by reportTrack)
            // and when another track fails.
            t.run = std::make_unique<RunContext>(t.settings, t.progress, stop, t.meter, t.result);
            t.run->keepEnvelope = true;
            t.run->keepsHighPassedCopy = false;

            if (! t.run->open(inputs[i]))
                return failTrack(i, t.result.message);

            t.rate = t.run->sampleRate;
            t.length = t.run->length;
            t.seconds = (double) t.length / t.rate;
            totalSeconds += t.seconds;
            mixRate = std::max(mixRate, t.rate);
        }

        return forEachTrack([this](size_t i) {
            auto& ctx = *tracks[i].run;

            if (! analyseStereo(ctx) || ! measureSourceLevels(ctx))
                return failTrack(i, tracks[i].result.message);

            tracks[i].sourceEnvelope = std::move(ctx.envelope);
            return true;
        });
    }

    // The bleed plan over all tracks, then each track's levelling (by its
    // own voice only), noise learning and front of the chain.
    bool planTracks()
    {
        double longest = 0.0;
        std::vector<std::vector<float>> envelopes;
        for (auto& t : tracks)
        {
            longest = std::max(longest, t.seconds);
            envelopes.push_back(std::move(t.sourceEnvelope));
            t.done = 0.0f;
        }

        frames = std::max(1, (int) std::ceil(longest * 1000.0 / BleedPlan::kGridMs - 1e-9));
        plan = planBleed(envelopes, frames);

        envelopes = {};
        stage = 1;

        if (! forEachTrack([this](size_t i) { return frontOfTrack(i); }))
            return false;

        if (std::none_of(result.tracks.begin(), result.tracks.end(), [](const TrackResult& r) { return r.used; }))
            return failMix(kNoTrackSpeaks);

        return true;
    }

    bool frontOfTrack(size_t i)
    {
        auto& t = tracks[i];
        auto& ctx = *t.run;
        auto& r = result.tracks[i];
        const auto& mic = plan.microphones[i];

        r.sampleRate = ctx.sampleRate;
        r.numChannels = ctx.numChannels;
        r.lengthInSamples = ctx.length;

        // The plan's grid onto the track's own frames.
        ctx.ownVoiceMask.assign((size_t) ctx.frames, 0);
        for (int f = 0; f < ctx.frames; ++f)
        {
            const auto k = (size_t) (((double) f + 0.5) * ctx.hop / ctx.sampleRate * (1000.0 / BleedPlan::kGridMs));
            ctx.ownVoiceMask[(size_t) f] = k < mic.own.size() ? mic.own[k] : 0;
        }

        if (! planLevels(ctx))
        {
            // A track without a voice of its own stays silent in the mix.
            if (stop.load())
                return failTrack(i, kCancelled);

            if (t.result.message != kAlmostSilent && t.result.message != kNoSpeech && t.result.message != kTooShort)
                return failTrack(i, t.result.message);

            r.message = t.result.message;
            t.run.reset();
            return true;
        }

        r.used = true;
        r.clicksRepaired = t.result.clicksRepaired;
        r.speechLevelDb = t.result.speechLevelDb;
        r.noiseFloorDb = t.result.noiseFloorDb;

        if (! learnNoise(ctx))
            return failTrack(i, t.result.message);

        planGate(ctx);
        r.nrDepthDb = t.result.nrDepthDb;
        r.voiceCount = t.result.voiceCount;

        juce::String error;
        t.processed = TemporaryAudio::create(temporaryFolderFor(settings), 1, ctx.sampleRate, error);

        if (t.processed == nullptr)
            return failTrack(i, error);

        MillisecondEnvelope level;
        if (! renderFront(ctx, *t.processed, level))
            return failTrack(i, t.result.message);

        t.processedGrid = gridPower(level.bins, frames);
        t.run.reset();
        return true;
    }

    // Each track gated, brought to the common speech level and panned, summed
    // into a temporary mix; the stems beside it.
    bool mixTracks()
    {
        report(kFrontsAt, kMixing);
        const auto count = tracks.size();
        const int channels = options.pan ? 2 : 1;

        // Every voice at the mean of the voices' levels, each measured over
        // its own speech after the front (with the adaptive noise reduction,
        // with the noise left under it taken out).
        std::vector<float> ownLevelDb(count, 0.0f);
        double levelSum = 0.0;
        int used = 0;
        for (size_t i = 0; i < count; ++i)
        {
            if (! result.tracks[i].used)
                continue;
            ownLevelDb[i] = powerDb(ownPowerWithoutNoise(tracks[i].processedGrid, plan.microphones[i],
                                                         settings.nr == NoiseReduction::adaptive));
            levelSum += ownLevelDb[i];
            ++used;
        }

        juce::int64 mixLength = 0;
        for (const auto& t : tracks)
            mixLength = std::max(mixLength, (juce::int64) std::ceil((double) t.length * mixRate / t.rate - 1e-9));

        juce::String error;
        auto mix = TemporaryAudio::create(temporaryFolderFor(settings), channels, mixRate, error);

        if (mix == nullptr)
            return failMix(error);

        std::vector<std::optional<TrackStream>> streams(count);
        std::vector<float> gain(count, 0.0f);
        std::vector<std::vector<float>> gate(count);
        std::vector<std::pair<float, float>> pans(count, { 1.0f, 1.0f });

        for (size_t i = 0; i < count; ++i)
        {
            auto& r = result.tracks[i];
            r.pan = options.pan && count > 1 ? -0.3f + 0.6f * (float) i / (float) (count - 1) : 0.0f;

            if (options.pan)
                pans[i] = panGains(r.pan);

            if (! r.used)
                continue;

            r.gainDb = std::clamp((float) (levelSum / used) - ownLevelDb[i], -kMostTrackGainDb, kMostTrackGainDb);
            gain[i] = std::pow(10.0f, r.gainDb / 20.0f);
            streams[i].emplace(tracks[i].processed->release("LARIMO track"), mixRate);
            tracks[i].processed.reset();

            for (auto g : plan.microphones[i].gateDb)
                gate[i].push_back(std::pow(10.0f, g / 20.0f));
        }

        // Long pauses, where no track speaks, are cut alike from the mix
        // and from every stem, so that they stay in step.
        if (settings.maxPauseSeconds > 0.0)
            pauseCuts = planCommonPauseCuts(gain);

        // The stems, named and kept only once the mix is written.
        if (options.stemsFolder != juce::File())
        {
            stems.resize(count);
            for (size_t i = 0; i < count; ++i)
            {
                stems[i] = std::make_unique<OutputFile>();
                stemSplicers.push_back(std::make_unique<PauseSplicer>(pauseCuts, 1, mixRate));
                const auto target = options.stemsFolder.getChildFile(OutputFile::resultNameFor(inputs[i]));

                if (! stems[i]->open(target, mixRate, 1, true))
                {
                    result.failedTrack = (int) i;
                    return failMix(kCannotWriteStem + target.getFullPathName());
                }
            }
        }

        // Stem levels per grid frame, for the bleed each track is left with.
        std::vector<std::vector<double>> stemPower(count, std::vector<double>((size_t) frames, 0.0));
        std::vector<std::vector<int>> stemCount(count, std::vector<int>((size_t) frames, 0));

        constexpr int kBlock = 32768;
        juce::AudioBuffer<float> block(channels, kBlock);
        std::vector<float> track(kBlock);

        for (juce::int64 position = 0; position < mixLength; position += kBlock)
        {
            if (cancel.load())
                return failMix(kCancelled);

            const auto n = (int) std::min<juce::int64>(kBlock, mixLength - position);
            block.clear();

            for (size_t i = 0; i < count; ++i)
            {
                if (streams[i])
                {
                    if (! streams[i]->pull(track.data(), n))
                        return failMix(kReadFailed);

                    for (int s = 0; s < n; ++s)
                    {
                        const auto seconds = (double) (position + s) / mixRate;
                        track[(size_t) s] *= gain[i] * gateAt(gate[i], seconds);
                        const auto k = std::min<size_t>((size_t) frames - 1, (size_t) (seconds * (1000.0 / BleedPlan::kGridMs)));
                        stemPower[i][k] += (double) track[(size_t) s] * track[(size_t) s];
                        ++stemCount[i][k];
                    }

                    juce::FloatVectorOperations::addWithMultiply(block.getWritePointer(0), track.data(), pans[i].first, n);
                    if (channels == 2)
                        juce::FloatVectorOperations::addWithMultiply(block.getWritePointer(1), track.data(), pans[i].second, n);
                }
                else
                {
                    std::fill_n(track.begin(), n, 0.0f);
                }

                const float* stem[] = { track.data() };
                if (! stems.empty()
                    && ! stemSplicers[i]->process(stem, n, [&](const float* const* kept, int k) { return stems[i]->write(kept, k); }))
                {
                    result.failedTrack = (int) i;
                    return failMix(kCannotWriteStem + stems[i]->getTarget().getFullPathName());
                }
            }

            if (! mix->append(block.getArrayOfReadPointers(), n))
                return failMix(kTemporaryFailed);

            report(kFrontsAt + (kMixedAt - kFrontsAt) * (float) ((double) (position + n) / (double) mixLength), kMixing);
        }

        reportBleed(stemPower, stemCount);
        mixReader = mix->release("LARIMO mix");
        return true;
    }

    // Per track: its own speech and bleed, and how far the bleed fell
    // against its own speech from the source to the stem.
    void reportBleed(const std::vector<std::vector<double>>& stemPower, const std::vector<std::vector<int>>& stemCount)
    {
        for (size_t i = 0; i < tracks.size(); ++i)
        {
            auto& r = result.tracks[i];
            const auto& mic = plan.microphones[i];
            const auto own = std::count(mic.own.begin(), mic.own.end(), (uint8_t) 1);
            const auto bleed = std::count(mic.bleed.begin(), mic.bleed.end(), (uint8_t) 1);
            r.ownPercent = (float) (100.0 * (double) own / frames);
            r.bleedPercent = (float) (100.0 * (double) bleed / frames);

            for (size_t j = 0; j < tracks.size(); ++j)
                if (j != i && mic.couplingDb[j] > -200.0f && ! (mic.couplingDb[j] <= r.bleedLevelDb))
                {
                    r.bleedLevelDb = mic.couplingDb[j];
                    r.bleedDelayMs = mic.delayMs[j];
                }

            if (! r.used || own == 0 || bleed == 0)
                continue;

            const auto& source = plan.microphones[i].power;
            std::vector<float> stem((size_t) frames);
            for (size_t k = 0; k < stem.size(); ++k)
                stem[k] = stemCount[i][k] > 0 ? (float) (stemPower[i][k] / stemCount[i][k]) : 0.0f;

            // Measured where the microphone is idle: bleed, the gate closed.
            std::vector<uint8_t> idle(mic.bleed.size());
            for (size_t k = 0; k < idle.size(); ++k)
                idle[k] = mic.bleed[k] != 0 && mic.gateDb[k] <= BleedPlan::kClosedDb ? 1 : 0;

            const auto before = powerDb(meanOver(source, idle)) - powerDb(meanOver(source, mic.own));
            const auto after = powerDb(meanOver(stem, idle)) - powerDb(meanOver(stem, mic.own));
            r.bleedReductionDb = before - after;
        }
    }

    // The pauses between the speech of all tracks (their own voices, on
    // the plan's grid), shortened as the run asks; the joins where the mix
    // (each track at its gain in it) is quietest.
    PauseCuts planCommonPauseCuts(const std::vector<float>& gain) const
    {
        std::vector<uint8_t> speaks((size_t) frames, 0);
        std::vector<float> levelDb((size_t) frames, -200.0f);
        for (size_t i = 0; i < tracks.size(); ++i)
        {
            if (! result.tracks[i].used)
                continue;
            const auto& own = plan.microphones[i].own;
            for (size_t k = 0; k < speaks.size() && k < own.size(); ++k)
                speaks[k] = speaks[k] != 0 || own[k] != 0 ? 1 : 0;
            for (size_t k = 0; k < levelDb.size() && k < tracks[i].processedGrid.size(); ++k)
                levelDb[k] = std::max(levelDb[k], powerDb(tracks[i].processedGrid[k] * gain[i] * gain[i]));
        }

        const auto hop = (int) std::lround(mixRate * BleedPlan::kGridMs / 1000.0);
        return planPauseCuts(mergeRuns(runsOf(speaks), 20, 5), levelDb, hop, mixRate, settings.maxPauseSeconds);
    }

    // The rest of the chain once on the mix; the stems named after it.
    bool enhanceMix(const juce::File& out)
    {
        auto mixSettings = settings;
        mixSettings.bypassNoiseReduction = true;
        mixSettings.bypassExpander = true;
        mixSettings.bypassStereoFix = true;
        mixSettings.bypassHighPass = true;
        mixSettings.bypassLevelling = true;
        mixSettings.expanderCurveDumpFile = mixSettings.speechMaskDumpFile = juce::File();
        mixSettings.leveller = Leveller::classic;
        mixSettings.renderMode = RenderMode::full;
        mixSettings.gatherSeries = false;
        mixSettings.declick = false;  // the tracks' clicks were repaired

        Enhancer::ProgressCallback mixProgress = [this](float f, const juce::String& phase) {
            report(kMixedAt + (1.0f - kMixedAt) * f, phase == phase::enhanced ? phase : "Mix: " + phase);
        };

        result.mix = enhanceAudio(std::move(mixReader), out, mixSettings, mixProgress, cancel,
                                  settings.maxPauseSeconds > 0.0 ? &pauseCuts : nullptr);

        if (! result.mix.ok)
            return false;

        result.mix.declick = settings.declick;
        for (const auto& t : result.tracks)
            result.mix.clicksRepaired += t.clicksRepaired;

        // The levelling was the tracks'.
        result.mix.leveller = settings.leveller;
        result.mix.voiceCount = 0;
        for (const auto& t : result.tracks)
            result.mix.voiceCount += t.voiceCount;

        // Each stem is whole once named. One that cannot be named (its folder
        // gone) fails the run; the mix and the stems named before it stay, as
        // complete files.
        for (size_t i = 0; i < stems.size(); ++i)
        {
            const auto target = stems[i]->getTarget();
            if (! stems[i]->commit())
            {
                result.failedTrack = (int) i;
                result.mix.ok = false;
                result.mix.message = kCannotWriteStem + target.getFullPathName();
                return false;
            }
            result.tracks[i].stemPath = target.getFullPathName();
        }

        return true;
    }

    const std::vector<juce::File>& inputs;
    const EnhanceSettings& settings;
    const MultitrackSettings& options;
    Enhancer::ProgressCallback& progress;
    const std::atomic<bool>& cancel;

    std::vector<Track> tracks;
    MultitrackResult result;
    double totalSeconds = 0.0;
    double mixRate = 0.0;
    int frames = 0;
    BleedPlan plan;
    std::vector<std::unique_ptr<OutputFile>> stems;
    std::vector<std::unique_ptr<PauseSplicer>> stemSplicers;
    PauseCuts pauseCuts;
    std::unique_ptr<juce::AudioFormatReader> mixReader;
    float reported = 0.0f;
    std::mutex mutex;
    std::atomic<bool> stop { false };  // the tracks' cancel flag
    size_t workers = 1;
    int stage = 0;
};

} // namespace

MultitrackResult Multitrack::run(const std::vector<juce::File>& tracks, const juce::File& out, const EnhanceSettings& settings,
                                 const MultitrackSettings& multitrack, Enhancer::ProgressCallback progress,
                                 const std::atomic<bool>& cancel)
{
    return MultitrackRun(tracks, settings, multitrack, progress, cancel).run(out);
}

} // namespace larimo
