#pragma once

// What one enhancement run shares between its passes: the open reader, the
// geometry, the block buffers that every pass reuses, and the per-file
// products that one pass hands to the next. Private to the engine.

#include "dsp/NoiseMap.h"
#include "engine/Enhancer.h"
#include "engine/FrameTools.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <cmath>

namespace larimo
{
class SpectralNR;
class VoiceCompressor;
} // namespace larimo

namespace larimo::engine
{

inline const juce::String kAnalysing("Analysing");
inline const juce::String kLearningNoise("Learning noise");
inline const juce::String kMeasuringSpeech("Measuring speech");
inline const juce::String kEnhancing("Enhancing");
inline const juce::String kEnhanced("Enhanced");

inline const juce::String kCannotOpen("Could not open this audio file (unsupported format?)");
inline const juce::String kEmptyOrBadRate("The file is empty or has an unsupported sample rate");
inline const juce::String kAlmostSilent("The file is (almost) silent");
inline const juce::String kNoSpeech("No speech found in this file");
inline const juce::String kCannotWrite("Cannot write the output file");
inline const juce::String kWriteFailed("Write failed (disk full?)");
inline const juce::String kCancelled("Cancelled");
inline const juce::String kReadFailed("The audio file could not be read (damaged?)");
inline const juce::String kTemporaryFailed("No room for a temporary copy of the decoded audio (disk full?)");

// Sample rates the engine accepts.
inline constexpr double kMinSampleRate = 8000.0;
inline constexpr double kMaxSampleRate = 768000.0;

// A plain WAV cannot describe more data than this; larger files are RF64.
inline constexpr juce::int64 kLargestPlainWav = 4294967294LL;

inline double nowSeconds()
{
    return juce::Time::getMillisecondCounterHiRes() * 0.001;
}

inline float powerDb(double x)
{
    return (float) (10.0 * std::log10(std::max(1e-20, x)));
}

inline float amplitudeDb(double x)
{
    return (float) (20.0 * std::log10(std::max(1e-12, std::abs(x))));
}

class RunContext
{
public:
    RunContext(const EnhanceSettings& s, Enhancer::ProgressCallback& p, const std::atomic<bool>& c,
               Enhancer::MeterCallback& m, EnhanceResult& r)
        : settings(s), progress(p), cancel(c), meter(m), result(r)
    {
    }

    // Opens and validates the input; on failure the result carries the message.
    bool open(const juce::File& in);

    // Progress of the passes, 0 to 1, after the decoding's share if any.
    void report(float fraction, const juce::String& phase) const
    {
        if (progress)
            progress(juce::jlimit(0.0f, 1.0f, progressStart + (1.0f - progressStart) * fraction), phase);
    }

    // A failed run names no output: nothing was written.
    bool fail(const juce::String& message)
    {
        result.ok = false;
        result.message = message;
        result.outputPath.clear();
        return false;
    }

    // Walks the source from sample 0 in blocks and hands each filled block to
    // `processBlock(position, numSamples)`, which returns false to stop. Past
    // the end of the source the block holds zeros, so passes that run on by
    // the chain's latency flush it. False when cancelled or stopped.
    template <typename ProcessBlock>
    bool stream(juce::int64 passLength, ProcessBlock&& processBlock)
    {
        for (juce::int64 position = 0; position < passLength;)
        {
            if (cancel.load())
                return fail(kCancelled);

            const auto n = (int) std::min<juce::int64>(block, passLength - position);
            buffer.clear();

            const auto available = (int) std::min<juce::int64>(n, length - position);

            if (available > 0)
            {
                // A reader that fails must not pass as silence in a result.
                if (! reader->read(buffer.getArrayOfWritePointers(), numChannels, position, available))
                    return fail(kReadFailed);

                sanitise(available);
            }

            if (! processBlock(position, n))
                return false;

            position += n;
        }

        return true;
    }

    bool stereoMatrixIsIdentity() const noexcept
    {
        return stereoMatrix == std::array<float, 4> { 1.0f, 0.0f, 0.0f, 1.0f };
    }

    // Applies the stereo correction matrix to a two-channel block in place.
    void applyStereoMatrix(int numSamples) noexcept;

    // The block's channels mixed to `mono` (sum / numChannels).
    void mixToMono(int numSamples) noexcept;

    // The share of the progress that decoding a compressed source takes.
    static constexpr float kDecodeShare = 0.1f;
    float progressStart = 0.0f;

    const EnhanceSettings& settings;
    Enhancer::ProgressCallback& progress;
    const std::atomic<bool>& cancel;
    Enhancer::MeterCallback& meter;
    EnhanceResult& result;

    // --- input and geometry ---------------------------------------------------
    std::unique_ptr<juce::AudioFormatReader> reader;
    double sampleRate = 0.0;
    int numChannels = 0;
    juce::int64 length = 0;
    int hop = 0;
    int frames = 0;
    int block = 0;
    juce::AudioBuffer<float> buffer;
    std::vector<float> mono;

    // --- speech and level analysis ----------------------------------------------
    std::array<float, 4> stereoMatrix { 1.0f, 0.0f, 0.0f, 1.0f };  // ll, lr, rl, rr
    std::vector<float> frameLevelDb, framePeakDb, frameMonoPeakDb;
    std::vector<uint8_t> activeMask, speechMask, paddedSpeechMask;
    Runs speechRuns, burstRuns;
    float noiseFloorDb = 0.0f;
    float speechLevelDb = 0.0f;
    float levelledSpeechDb = 0.0f;
    LevelGainSource levelGainSource;

    // --- noise profile ----------------------------------------------------------
    int fftLength = 1024;  // frame length of the noise reduction, also its delay
    std::vector<float> noiseProfile;
    NoiseMap noiseMap;
    bool profileLearned = false;
    float learnedNoiseDb = 0.0f;

    // --- gate, expander and output gain plans ----------------------------------
    std::vector<float> gateCurve;
    std::vector<uint8_t> steadyMask;
    std::vector<float> expanderCurveDb;
    LevelGainSource expanderGainSource;
    float compressorThresholdDb = 0.0f;
    float outputGainDb = 0.0f;
    float clipThresholdDb = 0.0f;

    // --- loudness target ----------------------------------------------------------
    float channelLoudnessExcessLu = 0.0f;  // the channels' loudness over their mono mix's
    double measuredLoudnessLufs = 0.0;     // the measuring pass's output, before the output gain
    double predictedLoudnessLufs = 0.0;    // the channels' loudness at 0 dB output gain, before the clipper
    float peakPlacedGainDb = 0.0f;         // the gain that places the speech peaks at the ceiling
    float topClipThresholdDb = 0.0f;       // the clipper's threshold at that gain

    // The noise reduction and compressor set up from this file's analysis.
    void configureNoiseReduction(SpectralNR& nr, int channels) const;
    void configureCompressor(VoiceCompressor& compressor) const;

private:
    // One NaN would spread through every recursive filter after it: decoded
    // samples that are not finite become silence.
    void sanitise(int numSamples) noexcept;
};

// The analysis passes; each returns false when the run ends (the result then
// carries the message).
bool analyseStereo(RunContext& run);
bool analyseLevels(RunContext& run);
bool learnNoise(RunContext& run);
void planGate(RunContext& run);
bool measureSpeech(RunContext& run);

// The planning steps on their own, for the measuring pass's per-frame levels
// and peaks; measureSpeech runs them after its pass.
void planFromMeasurement(RunContext& run, const std::vector<float>& measuredLevelDb, const std::vector<float>& measuredPeakDb);
void planExpander(RunContext& run, const std::vector<float>& measuredLevelDb);

// With a loudness target: sets the output gain, at most kMaxExtraDriveDb above
// the gain that places the speech peaks at the ceiling; the clipper's
// threshold follows a lower gain down but not a higher one up, so that extra
// drive goes into the clipper and the limiter.
inline constexpr float kMaxExtraDriveDb = 6.0f;

// A first render within this of the target is kept; a result more than
// kLoudnessMissLu below it reports the shortfall.
inline constexpr float kLoudnessToleranceLu = 0.3f;
inline constexpr float kLoudnessMissLu = 0.5f;
void setOutputGainForLoudness(RunContext& run, float gainDb);

// The noise reduction's depth outside and during speech, from the profile.
void chooseNoiseDepth(RunContext& run);
bool render(RunContext& run, const juce::File& out);
bool renderLevelling(RunContext& run, const juce::File& out);

} // namespace larimo::engine
