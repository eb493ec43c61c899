#pragma once

// What one enhancement run shares between its passes: the open reader, the
// geometry, the way a pass walks the source in blocks, and the per-file
// products that one pass hands to the next. Private to the engine.

#include "dsp/NoiseMap.h"
#include "engine/io/CodecShift.h"
#include "engine/io/Messages.h"
#include "engine/model/Run.h"
#include "engine/analysis/FrameTools.h"
#include "engine/analysis/HumDetector.h"
#include "engine/cleanup/PauseCuts.h"
#include "engine/io/SourceTags.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <cmath>
#include <functional>
#include <optional>

namespace larimo::engine
{
class VoiceFeatures;
class ClickedSource;

// Where each pass's progress runs, in the order the passes run (within what
// is left after decoding a compressed source), and the phase it reports.
struct ProgressSpan
{
    float from, to;
    const juce::String& phase;

    float at(double done) const noexcept { return from + (to - from) * (float) done; }
};

inline const ProgressSpan kStereoAnalysisSpan { 0.0f, 0.04f, phase::analysing };
inline const ProgressSpan kLevelAnalysisSpan { 0.04f, 0.20f, phase::analysing };
inline const ProgressSpan kNoiseLearningSpan { 0.20f, 0.28f, phase::learningNoise };
inline const ProgressSpan kMeasuringSpan { 0.28f, 0.55f, phase::measuringSpeech };
inline const ProgressSpan kRenderSpan { 0.55f, 1.0f, phase::enhancing };
inline const ProgressSpan kLevellingRenderSpan { 0.20f, 1.0f, phase::enhancing };
// With a loudness target the render's first pass ends here; a corrected
// second pass, when one is needed, takes the rest.
inline constexpr float kCorrectedPassFrom = 0.80f;

// Sample rates the engine accepts.
inline constexpr double kMinSampleRate = 8000.0;
inline constexpr double kMaxSampleRate = 768000.0;

// A plain WAV cannot describe more data than this; larger files are RF64.
inline constexpr juce::int64 kLargestPlainWav = 4294967294LL;

inline double nowSeconds()
{
    return juce::Time::getMillisecondCounterHiRes() * 0.001;
}

// The threads a run may use (settings.threads, or with 0 the machine's) and
// the folder for its temporary files (settings.temporaryFolder, or the
// system's).
int threadCountFor(const EnhanceSettings& settings) noexcept;
juce::File temporaryFolderFor(const EnhanceSettings& settings);

// One block of a pass on its way through the pass's stages.
struct PassBlock
{
    juce::AudioBuffer<float> audio;       // the source's samples, worked on in place
    juce::int64 position = 0;             // of the block's first sample in the pass
    int numSamples = 0;
    // Filled by one stage for a later one:
    std::vector<float> mono;              // a mono mix of the block
    std::vector<float> levelGain, gate;   // per-sample curves
};

// A pass's work on one block.
using PassStage = std::function<bool(PassBlock&)>;

// A first stage that does nothing, so that with threads the reading of the
// blocks has a thread of its own.
inline const PassStage readingStage = [](PassBlock&) { return true; };

// The largest magnitude in numSamples samples of the first numChannels
// channels, from `start` on.
float peakOf(const juce::AudioBuffer<float>& buffer, int numChannels, int start, int numSamples);
float peakOf(const float* const* channels, int numChannels, int numSamples);

class RunContext
{
public:
    RunContext(const EnhanceSettings& s, ProgressCallback& p, const std::atomic<bool>& c,
               MeterCallback& m, EnhanceResult& r)
        : settings(s), progress(p), cancel(c), meter(m), result(r)
    {
    }

    // Opens and validates the input; on failure the result carries the message.
    bool open(const juce::File& in);

    // The same for audio that is open already: `in`, when it names a file,
    // is where the source's tags are read from.
    bool open(std::unique_ptr<juce::AudioFormatReader> source, const juce::File& in);

    // How far the render runs: the source's length and the chain's delay
    // (with the de-esser when it is asked for, whether or not it will act),
    // worked out from the blocks' own rules without setting them up.
    juce::int64 renderLengthBound();

    // Progress of the passes, 0 to 1, after the decoding's share if any and
    // before the encoding's.
    void report(float fraction, const juce::String& phase) const
    {
        if (progress)
            progress(juce::jlimit(0.0f, 1.0f, progressStart + (progressEnd - progressStart) * fraction), phase);
    }

    // `done` (0 to 1) of the pass that runs in `span`.
    void report(const ProgressSpan& span, double done) const { report(span.at(done), span.phase); }

    // A failed run names no output: nothing was written.
    bool fail(const juce::String& message)
    {
        result.ok = false;
        result.message = message;
        result.outputPath.clear();
        return false;
    }

    // Walks the source from sample 0 in blocks of `block` samples and passes
    // each through `stages` in order. Past the end of the source a block holds
    // zeros, so passes that run on by the chain's latency flush it. With more
    // than one thread allowed (settings.threads), every stage runs on a thread
    // of its own, block after block, through a small ring of blocks: the
    // second stage works on block k while the first reads and works on block
    // k + 1. The last stage runs on the calling thread, so progress and meter
    // callbacks stay there. Each stage sees every block in order whatever the
    // threads, so the result is the same; stages of one pass must share no
    // state that changes. Only the last stage may stop the pass early
    // (returning false, having failed the run if that is a failure). Cancel
    // acts at the next block. False when cancelled, failed or stopped. With
    // `from`, the pass walks that audio instead of the source.
    bool pipeline(juce::int64 passLength, const std::vector<PassStage>& stages,
                  juce::AudioFormatReader* from = nullptr);

    bool stereoMatrixIsIdentity() const noexcept
    {
        return stereoMatrix == std::array<float, 4> { 1.0f, 0.0f, 0.0f, 1.0f };
    }

    // Applies the stereo correction matrix to a two-channel block in place.
    void applyStereoMatrix(PassBlock& b) const noexcept;

    // The block's channels mixed to its `mono` (sum / numChannels).
    void mixToMono(PassBlock& b) const noexcept;

    // The threads a pass may use: settings.threads, or with 0 the machine's.
    int threadCount() const noexcept { return threadCountFor(settings); }

    // The share of the progress that decoding a compressed source takes.
    static constexpr float kDecodeShare = 0.1f;
    float progressStart = 0.0f;
    // Where the passes' progress ends: encoding into a delivery format takes the rest.
    static constexpr float kEncodeShare = 0.1f;
    float progressEnd = 1.0f;

    const EnhanceSettings& settings;
    ProgressCallback& progress;
    const std::atomic<bool>& cancel;
    MeterCallback& meter;
    EnhanceResult& result;

    // --- input and geometry ---------------------------------------------------
    std::unique_ptr<juce::AudioFormatReader> reader;
    SourceTags tags;  // what the source says about itself, for the result
    double sampleRate = 0.0;
    int numChannels = 0;
    juce::int64 length = 0;
    int hop = 0;
    int frames = 0;
    int block = 0;

    // --- speech and level analysis ----------------------------------------------
    bool stereoAnalysed = false;   // a stereo correction was worked out (else it stays off)
    std::array<float, 4> stereoMatrix { 1.0f, 0.0f, 0.0f, 1.0f };  // ll, lr, rl, rr
    float stereoPeakExcessDb = 0.0f;  // how much higher the channels peak than their mono mix
    std::vector<float> frameLevelDb, framePeakDb, frameMonoPeakDb;
    std::vector<uint8_t> activeMask, speechMask, paddedSpeechMask;
    Runs speechRuns, burstRuns;
    float noiseFloorDb = 0.0f;
    float speechLevelDb = 0.0f;
    float levelledSpeechDb = 0.0f;
    LevelGainSource levelGainSource;
    std::shared_ptr<VoiceFeatures> voiceFeatures;  // the voices leveller's, between measuring and planning

    // One microphone of several: set before the levelling is planned, the
    // frames where this recording's own voice speaks (elsewhere it carries
    // another's); only they decide the levelling. Empty: every speech frame.
    std::vector<uint8_t> ownVoiceMask;
    // With keepEnvelope, the level pass also leaves the high-passed mono
    // mix's MillisecondEnvelope bins.
    bool keepEnvelope = false;
    std::vector<float> envelope;

    // --- noise profile ----------------------------------------------------------
    int fftLength = 1024;  // frame length of the noise reduction, also its delay
    std::vector<float> noiseProfile;
    NoiseMap noiseMap;
    bool profileLearned = false;
    float learnedNoiseDb = 0.0f;
    float nrDepthDb = 0.0f;        // the noise reduction's depth outside speech
    float nrSpeechDepthDb = 0.0f;  // and during speech

    // --- gate, expander and output gain plans ----------------------------------
    std::vector<float> gateCurve;
    std::vector<uint8_t> steadyMask;
    std::vector<float> expanderCurveDb;
    LevelGainSource expanderGainSource;
    float compressorThresholdDb = 0.0f;
    float deEssThresholdDb = NAN;  // the de-esser's, from the measuring pass (NaN: off)
    float deEssVoicedDb = NAN;     // the voiced level it saw there, before the output gain
    float outputGainDb = 0.0f;
    float clipThresholdDb = 0.0f;

    // --- loudness target ----------------------------------------------------------
    float channelLoudnessExcessLu = 0.0f;  // the channels' loudness over their mono mix's
    double measuredLoudnessLufs = 0.0;     // the measuring pass's output, before the output gain
    double predictedLoudnessLufs = 0.0;    // the channels' loudness at 0 dB output gain, before the clipper
    float peakPlacedGainDb = 0.0f;         // the gain that places the speech peaks at the ceiling
    float topClipThresholdDb = 0.0f;       // the clipper's threshold at that gain

    // --- hum -----------------------------------------------------------------------
    HumPlan hum;  // found by the level analysis, removed by the front of the chain

    // --- the clean-up edits (planEdits) --------------------------------------------
    ClickedSource* clickedSource = nullptr;  // the reader, when it repairs clicks
    std::vector<float> breathCurveDb;        // per frame, added to the expander's (empty: none)
    PauseCuts pauseCuts;                     // left out of the result's time line
    const PauseCuts* givenPauseCuts = nullptr;  // planned by the caller, in place of the run's own

    // --- delivery -----------------------------------------------------------------
    // What the result format's encoder does to the loudness and the peaks
    // (nothing for WAV and FLAC): the render aims at the target less the
    // encoder's loudness change and leaves its peak rise under the ceiling.
    CodecShift codec;
    std::optional<float> renderTargetLufs() const
    {
        return settings.loudnessLufs ? std::optional<float>(*settings.loudnessLufs - codec.loudnessLu) : std::nullopt;
    }

    // A result in another format is encoded beside the render, following
    // the file as it is written, when its loudness tags can be written before
    // the render's loudness is known: with a loudness target.
    bool encodesBesideRender() const noexcept
    {
        return settings.format != DeliveryFormat::wav && settings.loudnessLufs.has_value();
    }

    // The first encoding, made beside the render into the delivery file.
    bool encodedBesideRender = false;
    int encodedBitrateKbps = 0;

    // --- the source as the passes after the first read it -----------------------
    bool sourceTaken = false;  // the first pass has metered the source (SourceIntake)
    std::unique_ptr<juce::AudioFormatReader> highPassedCopy;  // and kept it high-passed, when there was room
    // Whether the first pass keeps that copy at all. The tracks of a
    // multitrack run do not: they wait for each other between their passes,
    // and their copies would pile up.
    bool keepsHighPassedCopy = true;

    // What a pass after the first reads: the high-passed copy when there is
    // one, else the source; and whether it applies the high-pass itself.
    juce::AudioFormatReader* passSource() const noexcept { return highPassedCopy != nullptr ? highPassedCopy.get() : reader.get(); }
    bool passHighPasses() const noexcept { return ! settings.bypassHighPass && highPassedCopy == nullptr; }

    // --- handed from the measuring pass to the render ------------------------------
    // The front of the chain's output (ChainFront, on every channel) for the
    // whole render, kept in a temporary file when there was room for it;
    // the render then starts at the compressor. Null: the render runs the
    // front again, with the same result.
    std::unique_ptr<juce::AudioFormatReader> frontCopy;
    juce::int64 renderLength = 0;  // renderLengthBound(), once worked out

    // --- for the render's meter, from the first pass ------------------------------
    // The source's peak in each of its blocks (SourceIntake), by position in a pass.
    std::vector<float> blockSourcePeaks;
    float sourcePeakOfBlock(juce::int64 position) const noexcept
    {
        const auto index = (size_t) (position / block);
        return index < blockSourcePeaks.size() ? blockSourcePeaks[index] : 0.0f;
    }

private:
    // Sizes a block's buffers for this run.
    void prepareBlock(PassBlock& b) const;

    // Reads block `index` of a pass from `from` into `b` (zeros past its
    // end); false when the reader fails.
    bool read(PassBlock& b, juce::int64 index, juce::int64 passLength, juce::AudioFormatReader& from);
    bool pipelineOnThreads(juce::int64 passLength, const std::vector<PassStage>& stages, juce::AudioFormatReader& from);
};

} // namespace larimo::engine
