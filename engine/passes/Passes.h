#pragma once

// The passes of one run, in the order Enhancer::run calls them, with what each
// reads from the run and what it leaves there for the passes after it. Each
// pass that returns bool returns false when the run ends (the result then
// carries the message); every pass writes what it found into the result as a
// report, which no later pass reads back. Private to the engine.

#include "engine/io/OutputFile.h"
#include "engine/passes/RunContext.h"

namespace larimo::engine
{

// 1. Analysis.cpp: the stereo analysis, a pass over the source (for stereo
//    only; the first pass, which takes in the source for the others with
//    SourceIntake.h). Leaves the stereo correction: stereoAnalysed,
//    stereoMatrix.
bool analyseStereo(RunContext& run);

// 2. Analysis.cpp: the level analysis, a pass over the source (the first
//    when there was no stereo analysis; else over passSource). Leaves the
//    per-frame levels and peaks, the activity and speech masks and runs, the
//    noise floor, the speech level, the levelling gain (levelGainSource:
//    the classic curve, or the voices leveller's from VoicesLeveller.h) and
//    the channels' peak excess over their mono mix; with a loudness target
//    also the channels' loudness excess over their mono mix; with hum
//    removal the hum it found (HumDetector.h).
bool analyseLevels(RunContext& run);

// The same in two steps, for runs that plan together (one microphone of
// several): the pass over the source, then the plan from what it found
// (which reads RunContext::ownVoiceMask when it is set).
bool measureSourceLevels(RunContext& run);
bool planLevels(RunContext& run);

// Edits.cpp: at the end of the level plan, the clean-up edits asked for:
//    the clicks the source's reader repaired so far (the whole source, after
//    the first pass) into the result; the breaths' curve (Breaths.h), which
//    the expander's plan takes in; the pause cuts (PauseCuts.h), which the
//    render leaves out of what it writes, and the chapters moved with them.
void planEdits(RunContext& run);

// 3. NoiseLearning.cpp: noise learning, a pass over passSource (without the
//    hum, where one was found) that stops after the last pause it can use. Leaves the noise profile and its map
//    over the file, and the noise reduction's depths (chooseNoiseDepth).
bool learnNoise(RunContext& run);
void chooseNoiseDepth(RunContext& run);

// 4. MeasuringPass.cpp: the gate plan, from the per-frame levels. Leaves the
//    gate curve, the steady-sound mask and the compressor's threshold.
void planGate(RunContext& run);

// 5. MeasuringPass.cpp: the measuring pass, passSource through the front of
//    the chain (ChainFront), whose output it keeps for the render
//    (frontCopy), and its mono mix through the compressor; then the plans
//    from what it measured
//    (planFromMeasurement): the expander curve, the output gain and the
//    clipper's threshold (with a loudness target, setOutputGainForLoudness).
bool measureSpeech(RunContext& run);
void planFromMeasurement(RunContext& run, const std::vector<float>& measuredLevelDb, const std::vector<float>& measuredPeakDb);
void planExpander(RunContext& run, const std::vector<float>& measuredLevelDb, float thresholdDb, float depthDb);

// With a loudness target: sets the output gain, at most kMaxExtraDriveDb above
// the gain that places the speech peaks at the ceiling; the clipper's
// threshold follows a lower gain down but not a higher one up, so that extra
// drive goes into the clipper and the limiter.
inline constexpr float kMaxExtraDriveDb = 6.0f;
// What the clipper and limiter take off the loudness of the first pass, on
// speech at the presets' targets: 0.12-0.28 LU on the recordings measured
// (a woman's and a man's voice, synthetic speech, a reader at 44.1 kHz).
inline constexpr float kFirstPassLimitingLossLu = 0.2f;
void setOutputGainForLoudness(RunContext& run, float gainDb);

// 6. Render.cpp: the render, the whole chain into the output file (with a
//    loudness target possibly a corrected second pass); or, levelling only
//    (after step 2), high-pass, stereo correction and the levelling gain.
// The render opens `output` for `out` and leaves it complete and unnamed;
// for an encoded result with a loudness target it also makes the first
// encoding beside itself (EncodeStream.h) into the delivery file, and leaves
// encodedBesideRender set where the delivery may check that one.
bool render(RunContext& run, OutputFile& output, const juce::File& out);
bool renderLevelling(RunContext& run, OutputFile& output, const juce::File& out);

// 7. DeliveryPass.cpp: after the render, names the result: for a format
//    other than WAV it first checks the encoding made beside the render, or
//    encodes the finished render into the delivery file of `output`, and
//    reports what it delivered.
bool deliver(RunContext& run, OutputFile& output);

// Every pass, as Enhancer::run runs them, on audio that is open already
// (a mix made by the engine itself; it carries no tags). With `pauseCuts`,
// those are the cuts the result leaves out, in place of its own plan.
EnhanceResult enhanceAudio(std::unique_ptr<juce::AudioFormatReader> source, const juce::File& out,
                           const EnhanceSettings& settings, ProgressCallback progress,
                           const std::atomic<bool>& cancel, const PauseCuts* pauseCuts = nullptr);

} // namespace larimo::engine
