// The clean-up edits' plans, from what the level analysis found.

#include "engine/analysis/VoiceFeatures.h"
#include "engine/cleanup/Breaths.h"
#include "engine/cleanup/ClickedSource.h"
#include "engine/passes/Passes.h"

#include <cmath>

namespace larimo::engine
{
namespace
{

// A chapter's time (in units of num / den seconds) once the cuts are made.
juce::int64 movedTime(const PauseCuts& cuts, double sampleRate, juce::int64 time, int num, int den)
{
    // A chapter without a usable time base keeps its time; a zero in either number would otherwise
    // become a divisor below.
    if (num <= 0 || den <= 0)
        return time;
    const auto sample = (juce::int64) std::llround((double) time * num / den * sampleRate);
    // With num 1, den 1000 and 48000 Hz, time 90000 is sample 4320000; if the cuts move that to
    // 4224000, the chapter's time becomes 88000.
    return (juce::int64) std::llround((double) resultPosition(cuts, sample) / sampleRate * den / num);
}

} // namespace

void planEdits(RunContext& run)
{
    const auto& settings = run.settings;
    auto& result = run.result;

    result.declick = settings.declick;
    if (run.clickedSource != nullptr)
        result.clicksRepaired = run.clickedSource->repairedCount();

    result.breathReductionDb = settings.breathReductionDb;
    // Left empty when breaths are not reduced: planExpander adds this curve only if its size
    // matches its own, so planning must come first.
    run.breathCurveDb.clear();
    if (settings.breathReductionDb < 0.0f && run.voiceFeatures != nullptr)
    {
        auto plan = planBreaths(run.voiceFeatures->frames, run.frameLevelDb, run.noiseFloorDb, run.sampleRate,
                                settings.breathReductionDb);
        run.breathCurveDb = std::move(plan.curveDb);
        result.breathsReduced = plan.count;
    }

    result.maxPauseSeconds = settings.maxPauseSeconds;
    run.pauseCuts.clear();
    if (settings.maxPauseSeconds > 0.0)
    {
        // Cuts handed in take precedence over planned ones and are copied, but a maximum pause of
        // zero leaves both unused.
        run.pauseCuts = run.givenPauseCuts != nullptr
                            ? *run.givenPauseCuts
                            : planPauseCuts(run.speechRuns, run.frameLevelDb, run.hop, run.sampleRate, settings.maxPauseSeconds);
        result.pausesShortened = (int) run.pauseCuts.size();
        result.pauseSecondsCut = (double) samplesCut(run.pauseCuts, run.length) / run.sampleRate;

        // The times are overwritten in place, so a second call on the same tags would move them
        // twice; deliver passes these tags to the encoder.
        for (auto& chapter : run.tags.chapters)
        {
            chapter.start = movedTime(run.pauseCuts, run.sampleRate, chapter.start, chapter.num, chapter.den);
            chapter.end = movedTime(run.pauseCuts, run.sampleRate, chapter.end, chapter.num, chapter.den);
        }
    }
}

} // namespace larimo::engine
