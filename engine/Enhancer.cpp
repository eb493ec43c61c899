// The run frame: opens the source and runs the passes (Passes.h) in order:
// stereo and level analysis, noise learning, gate planning and the measuring
// pass, and the render (levelling only: the analysis and a levelling render).

#include "engine/Enhancer.h"

#include "engine/Passes.h"
#include "engine/RunSeries.h"

namespace larimo
{
using namespace engine;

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

    if (! run.open(in))
        return result;

    if (settings.gatherSeries)
    {
        result.series = std::make_shared<RunSeries>();
        result.series->prepare(run.sampleRate, run.length, run.frames);
    }

    if (! analyseStereo(run) || ! analyseLevels(run))
        return result;

    result.analysisSeconds = nowSeconds() - startTime;

    if (settings.renderMode == 1)
    {
        run.report(kLevellingRenderSpan, 0.0);

        if (! renderLevelling(run, out))
            return result;
    }
    else
    {
        run.report(kNoiseLearningSpan, 0.0);

        if (! learnNoise(run))
            return result;

        planGate(run);

        if (! measureSpeech(run))
            return result;

        run.report(kRenderSpan, 0.0);

        if (! render(run, out))
            return result;
    }

    result.totalSeconds = nowSeconds() - startTime;
    result.ok = true;
    result.message = {};
    run.report(1.0f, phase::enhanced);
    return result;
}

} // namespace larimo
