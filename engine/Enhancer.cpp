// The run frame: opens the source and runs the passes (Passes.h) in order:
// stereo and level analysis, noise learning, gate planning and the measuring
// pass, the render (levelling only: the analysis and a levelling render) and
// the delivery.

#include "engine/Enhancer.h"

#include "engine/passes/Passes.h"
#include "engine/model/RunSeries.h"

namespace larimo
{
using namespace engine;

namespace
{

// The passes, in order, on an opened run.
void runPasses(RunContext& run, const juce::File& out, double startTime)
{
    const auto& settings = run.settings;
    auto& result = run.result;

    if (settings.gatherSeries)
    {
        result.series = std::make_shared<RunSeries>();
        result.series->prepare(run.sampleRate, run.length, run.frames);
    }

    if (! analyseStereo(run) || ! analyseLevels(run))
        return;

    result.analysisSeconds = nowSeconds() - startTime;

    // The result, written by the render, is named (and first encoded) by the delivery.
    OutputFile output;

    if (settings.renderMode == RenderMode::levellingOnly)
    {
        run.report(kLevellingRenderSpan, 0.0);

        if (! renderLevelling(run, output, out))
            return;
    }
    else
    {
        run.report(kNoiseLearningSpan, 0.0);

        if (! learnNoise(run))
            return;

        planGate(run);

        if (! measureSpeech(run))
            return;

        run.report(kRenderSpan, 0.0);

        if (! render(run, output, out))
            return;
    }

    if (! deliver(run, output))
        return;

    result.totalSeconds = nowSeconds() - startTime;
    result.ok = true;
    result.message = {};
    run.report(1.0f, phase::enhanced);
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
    run.report(kStereoAnalysisSpan, 0.0);

    if (run.open(in))
        runPasses(run, out, startTime);

    return result;
}

namespace engine
{

EnhanceResult enhanceAudio(std::unique_ptr<juce::AudioFormatReader> source, const juce::File& out,
                           const EnhanceSettings& settings, Enhancer::ProgressCallback progress,
                           const std::atomic<bool>& cancel, const PauseCuts* pauseCuts)
{
    const auto startTime = nowSeconds();
    EnhanceResult result;
    Enhancer::MeterCallback meter;
    RunContext run(settings, progress, cancel, meter, result);
    run.givenPauseCuts = pauseCuts;
    run.report(kStereoAnalysisSpan, 0.0);

    if (run.open(std::move(source), {}))
        runPasses(run, out, startTime);

    return result;
}

} // namespace engine

} // namespace larimo
