// The run frame: opens the source, runs the passes in order with their
// progress, and writes the render through the output file.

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

// A plain WAV cannot describe more data than this; larger files are RF64.
constexpr juce::int64 kLargestPlainWav = 4294967294LL;

float peakOf(const juce::AudioBuffer<float>& buffer, int numChannels, int start, int numSamples)
{
    float peak = 0.0f;

    for (int ch = 0; ch < numChannels; ++ch)
        peak = std::max(peak, buffer.getMagnitude(ch, start, numSamples));

    return peak;
}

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

// The final pass: streams the source through the chain into the output file,
// dropping the chain's latency so that output sample j is source sample j.
bool renderFinal(RunContext& run, const juce::File& out)
{
    auto& result = run.result;
    auto renderStart = nowSeconds();
    OutputFile output;

    if (! output.open(out, run.sampleRate, run.numChannels))
        return run.fail(kCannotWrite);

    result.outputPath = output.getTarget().getFullPathName();

    HighPass highPass;
    highPass.prepare(run.sampleRate, run.numChannels);

    StereoFix stereo;
    stereo.prepare(run.sampleRate, run.numChannels);
    stereo.current = stereo.target = { run.stereoMatrix[0], run.stereoMatrix[1], run.stereoMatrix[2], run.stereoMatrix[3] };

    std::vector<float> levelGain((size_t) run.block);

    const int latency = 0;
    const auto passLength = run.length + latency;
    std::vector<const float*> channels((size_t) run.numChannels);

    const bool completed = run.stream(passLength, [&](juce::int64 position, int n) {
        const auto available = (int) std::clamp<juce::int64>(run.length - position, 0, n);
        const float inputPeak = run.meter ? peakOf(run.buffer, run.numChannels, 0, available) : 0.0f;
        auto* const* block = run.buffer.getArrayOfWritePointers();

        highPass.process(block, run.numChannels, n);

        if (result.stereoAnalysed)
            stereo.process(block, run.numChannels, n);

        run.levelGainSource.fill(levelGain.data(), position, n);
        for (int ch = 0; ch < run.numChannels; ++ch)
            juce::FloatVectorOperations::multiply(block[ch], levelGain.data(), n);

        // Latency trim: drop the chain's first `latency` samples, stop after `length`.
        const auto q = position - latency;
        const auto drop = (int) std::clamp<juce::int64>(-q, 0, n);
        const auto count = (int) std::min<juce::int64>(run.length - std::max<juce::int64>(q, 0), n - drop);

        if (count > 0)
        {
            for (int ch = 0; ch < run.numChannels; ++ch)
                channels[(size_t) ch] = run.buffer.getReadPointer(ch, drop);

            if (! output.write(channels.data(), count))
                return run.fail(kWriteFailed);

            if (run.meter)
                run.meter(inputPeak, peakOf(run.buffer, run.numChannels, drop, count));
        }

        run.report(0.55f + 0.45f * (float) ((double) (position + n) / (double) passLength), kEnhancing);
        return true;
    });

    if (! completed)
        return false;  // the output file discards its temporary file

    if (! output.commit())
        return run.fail(kWriteFailed);

    result.latencySamples = latency;
    result.rf64 = output.getCommittedSize() > kLargestPlainWav;
    result.renderSeconds = nowSeconds() - renderStart;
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
    result.ceilingDb = settings.ceilingDb;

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
    run.report(0.55f, kEnhancing);

    if (! renderFinal(run, out))
        return result;

    result.totalSeconds = nowSeconds() - startTime;
    result.ok = true;
    result.message = {};
    run.report(1.0f, kEnhanced);
    return result;
}

} // namespace larimo
