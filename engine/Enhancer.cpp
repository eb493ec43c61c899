// The run frame: opens the source and runs the passes in order: stereo and
// level analysis, noise learning, gate planning and the measuring pass, and
// the final render.

#include "engine/Enhancer.h"

#include "dsp/HighPass.h"
#include "dsp/StereoFix.h"
#include "engine/OutputFile.h"
#include "engine/RunContext.h"

namespace larimo
{
namespace
{

using namespace engine;

// The levelling-only render: high-pass, stereo correction and levelling gain,
// written straight through.
bool renderLevelling(RunContext& run, const juce::File& out)
{
    auto& result = run.result;
    OutputFile output;

    if (! output.open(out, run.sampleRate, run.numChannels))
        return run.fail(kCannotWrite);

    result.outputPath = output.getTarget().getFullPathName();

    HighPass highPass;
    highPass.prepare(run.sampleRate, run.numChannels);

    StereoFix stereo;
    stereo.prepare(run.sampleRate, run.numChannels);
    stereo.current = stereo.target = { run.stereoMatrix[0], run.stereoMatrix[1], run.stereoMatrix[2], run.stereoMatrix[3] };

    std::vector<float> gains((size_t) run.block);

    const bool completed = run.stream(run.length, [&](juce::int64 position, int n) {
        auto* const* channels = run.buffer.getArrayOfWritePointers();
        highPass.process(channels, run.numChannels, n);
        stereo.process(channels, run.numChannels, n);
        run.levelGainSource.fill(gains.data(), position, n);

        for (int ch = 0; ch < run.numChannels; ++ch)
            juce::FloatVectorOperations::multiply(channels[ch], gains.data(), n);

        if (! output.write(run.buffer.getArrayOfReadPointers(), n))
            return run.fail(kWriteFailed);

        return true;
    });

    if (! completed)
        return false;

    if (! output.commit())
        return run.fail(kWriteFailed);

    result.rf64 = output.getCommittedSize() > kLargestPlainWav;
    return true;
}

} // namespace

EnhanceResult Enhancer::run(const juce::File& in,
                            const juce::File& out,
                            const EnhanceSettings& settings,
                            ProgressCallback progress,
                            const std::atomic<bool>& cancel,
                            MeterCallback meter)
{
    const auto startTime = nowSeconds();

    EnhanceResult result;

    RunContext run(settings, progress, cancel, meter, result);
    run.report(0.0f, kAnalysing);

    if (! run.open(in) || ! analyseStereo(run) || ! analyseLevels(run))
        return result;

    result.analysisSeconds = nowSeconds() - startTime;

    if (settings.renderMode == 1)
    {
        if (renderLevelling(run, out))
        {
            result.ok = true;
            result.totalSeconds = nowSeconds() - startTime;
        }
        return result;
    }

    run.report(0.20f, kLearningNoise);

    if (! learnNoise(run))
        return result;

    planGate(run);

    if (! measureSpeech(run))
        return result;

    run.report(0.55f, kEnhancing);

    if (! render(run, out))
        return result;

    result.totalSeconds = nowSeconds() - startTime;
    result.ok = true;
    result.message = {};
    run.report(1.0f, kEnhanced);
    return result;
}

} // namespace larimo
