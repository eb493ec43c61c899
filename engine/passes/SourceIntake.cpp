#include "engine/passes/SourceIntake.h"

#include "engine/passes/Passes.h"

#include "dsp/PhaseAligner.h"

namespace larimo::engine
{

SourceIntake::SourceIntake(RunContext& r) : run(r), loudness(r.numChannels, r.sampleRate, r.tags.channelMask)
{
    if (auto* series = run.result.series.get())
        trace.emplace(*series, loudness, series->sourcePeak, series->sourceShortTermLufs);

    filter.prepare(run.sampleRate, run.numChannels);
    run.blockSourcePeaks.assign((size_t) ((run.length + run.block - 1) / run.block), 0.0f);

    // Without the high-pass the copy would only repeat the source.
    if (! run.settings.bypassHighPass && run.keepsHighPassedCopy)
        copy = TemporaryAudio::createIfRoom(temporaryFolderFor(run.settings), run.numChannels, run.sampleRate, run.length);
}

void SourceIntake::meter(const PassBlock& b)
{
    if (trace)
        trace->add(b.audio.getArrayOfReadPointers(), run.numChannels, b.numSamples);
    else
        loudness.add(b.audio.getArrayOfReadPointers(), b.numSamples);

    run.blockSourcePeaks[(size_t) (b.position / run.block)] = peakOf(b.audio, run.numChannels, 0, b.numSamples);
}

void SourceIntake::highPass(PassBlock& b)
{
    if (run.settings.bypassHighPass)
        return;

    filter.process(b.audio.getArrayOfWritePointers(), run.numChannels, b.numSamples);

    // A copy that cannot grow is given up: the passes then filter the source themselves.
    if (copy != nullptr && ! copy->append(b.audio.getArrayOfReadPointers(), b.numSamples))
        copy.reset();
}

void SourceIntake::finish()
{
    run.result.sourceLoudnessLufs = (float) loudness.integratedLufs();
    run.sourceTaken = true;

    if (copy == nullptr)
        return;

    // The passes read on past the source's end, the render the longest: the
    // high-pass rings on there, and the copy holds that too (a levelling-only
    // render reads on by its phase alignment).
    const auto end = run.settings.renderMode != RenderMode::levellingOnly
                         ? run.renderLengthBound()
                         : run.length + PhaseAligner::latencyFor(run.sampleRate);
    juce::AudioBuffer<float> tail(run.numChannels, run.block);

    for (auto done = run.length; done < end;)
    {
        const auto n = (int) std::min<juce::int64>(run.block, end - done);
        tail.clear();
        filter.process(tail.getArrayOfWritePointers(), run.numChannels, n);

        if (! copy->append(tail.getArrayOfReadPointers(), n))
        {
            copy.reset();
            return;
        }

        done += n;
    }

    run.highPassedCopy = copy->release("high-passed source");
}

} // namespace larimo::engine
