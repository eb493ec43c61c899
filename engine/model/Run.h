#pragma once

// What a run is asked and what it answers: the settings, the result and the
// phases it reports, shared by the run frames, the passes, the report and
// the callers. Nothing here runs.

#include <juce_core/juce_core.h>

#include "dsp/StereoFix.h"
#include "engine/model/DeliveryFormat.h"

#include <cmath>
#include <functional>
#include <memory>
#include <optional>

namespace larimo
{

struct RunSeries;

// The most channels a run enhances; a source with more gives its first ones.
inline constexpr int kMaxChannels = 32;

// What a run reports as it goes: its progress (0..1) with the phase, and
// the peaks of the source and of the result block by block.
using ProgressCallback = std::function<void(float fraction, const juce::String& phase)>;
using MeterCallback = std::function<void(float inputPeak, float outputPeak)>;

// How near a loudness target counts as met, in LU: a render's first pass
// within kRenderLoudnessToleranceLu is kept (a second pass corrects a larger
// miss), and an encoded delivery within kDeliveredLoudnessToleranceLu is not
// encoded again. A render more than kLoudnessMissLu below its target reports
// the shortfall.
inline constexpr float kRenderLoudnessToleranceLu = 0.3f;
inline constexpr float kDeliveredLoudnessToleranceLu = 0.2f;
inline constexpr float kLoudnessMissLu = 0.5f;

// How the levelling evens out the speech. `classic` follows a smooth
// one-second average of the speech level, within -12..+10 dB; `voices` tells
// the speakers apart and gives each phrase, at its pauses, the gain that
// brings its voice to one programme level.
enum class Leveller
{
    classic,
    voices
};

inline const char* levellerName(Leveller l)
{
    return l == Leveller::voices ? "voices" : "classic";
}

// How the noise reduction follows the noise. `classic` suppresses against the
// spectrum learned from the pauses as it is; `adaptive` goes on learning the
// noise under speech too, from where the learned spectrum starts it and within
// bounds of it, so that coloured noise (a fan, air conditioning, rumble) that
// drifts is followed; the voices leveller then judges each phrase with the
// noise under it taken out.
enum class NoiseReduction
{
    classic,
    adaptive
};

inline const char* noiseReductionName(NoiseReduction n)
{
    return n == NoiseReduction::adaptive ? "adaptive" : "classic";
}

// What a run renders: the whole enhancement, or only high-pass, stereo fix
// and levelling.
enum class RenderMode
{
    full,
    levellingOnly
};

// What the caller asks of one enhancement run. The job sets the ceiling and the
// oversampling from the user's choices; every other field keeps its default.
// Durations are milliseconds and become 10 ms analysis frames by integer division.
struct EnhanceSettings
{
    float ceilingDb = -3.0f;
    int oversampling = 4;

    // When set, the output gain makes the result's integrated loudness (LUFS)
    // this, instead of placing the speech peaks under the ceiling.
    std::optional<float> loudnessLufs;
    float nrDepthDb = 0.0f;
    float nrSpeechDepthDb = -20.0f;
    float gateMarginDb = 3.0f;
    int gateHoldMs = 50;
    int gateReleaseMs = 50;
    bool expanderUsesSteadyRuns = true;
    int gateMinRunMs = 30;
    float nrNoiseScale = 1.2f;
    float expanderDepthDb = -22.0f;
    float expanderResidualMarginDb = 6.0f;
    int expanderPreMs = 80;
    int expanderPostMs = 300;
    int expanderBridgeMs = 500;
    int expanderFadeMs = 200;
    int blockSamples = 32768;
    // Threads for one run: 1 runs every pass on the calling thread; more let
    // the stages of the long passes work side by side (the result is the
    // same); 0: as many as the machine has cores.
    int threads = 0;
    RenderMode renderMode = RenderMode::full;
    Leveller leveller = Leveller::classic;
    // A de-esser after the tube stage turns down sibilants that stand out
    // more than the recording's own did (threshold from the measuring pass).
    bool deEss = false;
    // Mains hum and buzz, where the level analysis finds them, are notched
    // out at their fundamental and harmonics, following its drift, before
    // the noise reduction (HumNotches); where none is found, nothing.
    bool dehum = false;
    NoiseReduction nr = NoiseReduction::classic;
    // The clean-up edits. Clicks (mouth clicks, lip smacks, crackle) are
    // repaired in the source before anything else reads it; breaths between
    // phrases are turned down by breathReductionDb (0: left as they are);
    // pauses between phrases longer than maxPauseSeconds are shortened to
    // it (0: left as they are).
    bool declick = false;
    float breathReductionDb = 0.0f;
    double maxPauseSeconds = 0.0;
    bool bypassNoiseReduction = false;
    bool bypassCompressor = false;
    bool bypassExpander = false;
    bool bypassStereoFix = false;
    bool bypassClipper = false;
    bool bypassTube = false;
    // For a source that has been through the front of the chain already (a
    // mix of enhanced tracks): no second high-pass, and the levelling gain
    // stays at 0 dB.
    bool bypassHighPass = false;
    bool bypassLevelling = false;
    float clipperHeadroomDb = 1.0f;
    // Where a compressed source is decoded to before the passes read it;
    // empty: $TMPDIR or /tmp.
    juce::File temporaryFolder;
    // When set, the result goes to `out` itself or the run fails: no free
    // sibling name and no documents fallback (for a destination the user
    // named).
    bool exactOutput = false;
    // The result's file format. Other than WAV, the render is encoded into
    // it (at `bitrateKbps`, 0: the format's default) with the source's tags,
    // its true peak held under the ceiling as it decodes.
    DeliveryFormat format = DeliveryFormat::wav;
    int bitrateKbps = 0;
    // Gathers the run's curves over time into EnhanceResult::series, for a
    // picture of what it did (a few per cent of the run's time).
    bool gatherSeries = false;
    juce::File expanderCurveDumpFile;
    juce::File speechMaskDumpFile;
};

// Everything one run found out and did. `ok` is true only after a complete render.
struct EnhanceResult
{
    bool ok = false;
    juce::String message;
    juce::String outputPath;
    double sampleRate = 0.0;
    int numChannels = 0;        // enhanced: the source's first kMaxChannels
    int sourceNumChannels = 0;
    juce::int64 lengthInSamples = 0;
    float noiseFloorDb = 0.0f;
    float speechLevelDb = 0.0f;
    float levelledSpeechDb = 0.0f;
    float speechPercent = 0.0f;
    Leveller leveller = Leveller::classic;
    int voiceCount = 0;         // the voices the voices leveller told apart (0 with classic)
    NoiseReduction nr = NoiseReduction::classic;  // how the noise reduction followed the noise
    bool dehum = false;         // hum removal was asked for
    float humHz = 0.0f;         // the hum it found and removed (0: none found)
    int humHarmonics = 0;       // its harmonics that stood out of the spectrum
    int humHighestHarmonic = 0;
    float humLevelDb = -INFINITY;  // its power before (dB re full scale)
    bool declick = false;       // click repair was asked for
    int clicksRepaired = 0;
    float breathReductionDb = 0.0f;  // as asked (0: off)
    int breathsReduced = 0;
    double maxPauseSeconds = 0.0;    // as asked (0: off)
    int pausesShortened = 0;
    double pauseSecondsCut = 0.0;    // the time the result is shorter by
    bool deEss = false;         // the de-esser was asked for (it runs where its threshold is known)
    float deEssThresholdDb = NAN;  // sibilance band over the voiced level where it starts (NaN: too little speech)
    float deEssMedianDb = 0.0f;    // its reduction on sibilants: the median, and the largest
    float deEssMaxDb = 0.0f;
    float nrDepthDb = 0.0f;
    float nrSpeechDepthDb = 0.0f;
    float gateOpenPercent = 0.0f;
    float expanderThresholdDb = 0.0f;
    float expanderThreshold2Db = 0.0f;
    float expanderDepthDb = 0.0f;
    float quietestBurstDb = 0.0f;
    float residualNoiseDb = 0.0f;
    float compressorThresholdDb = 0.0f;
    float outputGainDb = 0.0f;
    float stereoPeakExcessDb = 0.0f;
    bool stereoAnalysed = false;
    StereoFix::Info stereoInfo;
    float stereoMatrix[4] = { 1.0f, 0.0f, 0.0f, 1.0f };  // ll, lr, rl, rr
    float clipThresholdDb = 0.0f;
    float clipperPeak = 0.0f;
    float clipDistortionDb = -200.0f;
    float clippedPercent = 0.0f;
    float ceilingDb = 0.0f;
    float limiterThresholdDb = 0.0f;
    double stereoSeconds = 0.0;
    int noiseFrames = 0;
    int speechBurstCount = 0;
    int latencySamples = 0;
    double analysisSeconds = 0.0;
    double noiseSeconds = 0.0;
    double measureSeconds = 0.0;
    double renderSeconds = 0.0;
    double totalSeconds = 0.0;
    bool rf64 = false;
    // What of the source's tags, chapters or cover the result does not carry,
    // as sentences (SourceTags::notes).
    juce::StringArray tagNotes;

    // Measured on the render as it is written (BS.1770-4; the true peak is the
    // higher of libebur128's and the standard's own filter's readings), and
    // on the source.
    float loudnessLufs = NAN;
    float loudnessRangeLu = NAN;
    float truePeakDb = NAN;
    float sourceLoudnessLufs = NAN;
    float loudnessTargetLufs = NAN;  // NaN: none asked for
    float loudnessShortfallLu = 0.0f;  // how far below the target the result stayed

    // The delivered file, when it is not the WAV render: measured as it
    // decodes (its true peak the higher of libebur128's and the standard's
    // own filter's readings).
    DeliveryFormat format = DeliveryFormat::wav;
    int bitrateKbps = 0;                // 0: lossless
    double deliveredSampleRate = 0.0;
    float deliveredLoudnessLufs = NAN;
    float deliveredTruePeakDb = NAN;
    float deliveryGainDb = 0.0f;        // taken off on the way into the encoder
    int encodings = 0;
    double encodeSeconds = 0.0;

    // With EnhanceSettings::gatherSeries (RunSeries.h); null otherwise.
    std::shared_ptr<RunSeries> series;
};

// The phases a run reports with its progress, in the order they come.
namespace phase
{
inline const juce::String analysing("Analysing");
inline const juce::String learningNoise("Learning noise");
inline const juce::String measuringSpeech("Measuring speech");
inline const juce::String enhancing("Enhancing");
inline const juce::String encoding("Encoding");
inline const juce::String enhanced("Enhanced");
} // namespace phase

} // namespace larimo
