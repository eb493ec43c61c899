#include "engine/Enhancer.h"

#include "dsp/HighPass.h"
#include "engine/OutputFile.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

namespace larimo
{
namespace
{

const juce::String kAnalysing("Analysing");
const juce::String kLearningNoise("Learning noise");
const juce::String kMeasuringSpeech("Measuring speech");
const juce::String kEnhancing("Enhancing");
const juce::String kEnhanced("Enhanced");

const juce::String kCannotOpen("Could not open this audio file (unsupported format?)");
const juce::String kEmptyOrBadRate("The file is empty or has an unsupported sample rate");
const juce::String kCannotWrite("Cannot write the output file");
const juce::String kWriteFailed("Write failed (disk full?)");
const juce::String kCancelled("Cancelled");

// A plain WAV cannot describe more data than this; larger files are RF64.
constexpr juce::int64 kLargestPlainWav = 4294967294LL;

double nowSeconds()
{
    return juce::Time::getMillisecondCounterHiRes() * 0.001;
}

// Everything one run shares between its passes: the open reader, the geometry
// and the block buffers, which every pass reuses.
class RunContext
{
public:
    RunContext(const EnhanceSettings& s, Enhancer::ProgressCallback& p, const std::atomic<bool>& c,
               Enhancer::MeterCallback& m, EnhanceResult& r)
        : settings(s), progress(p), cancel(c), meter(m), result(r)
    {
    }

    // Opens and validates the input; on failure the result carries the message.
    bool open(const juce::File& in)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        reader.reset(formats.createReaderFor(in));

        if (reader == nullptr)
            return fail(kCannotOpen);

        sampleRate = reader->sampleRate;
        numChannels = juce::jlimit(1, Enhancer::kMaxChannels, (int) reader->numChannels);
        length = reader->lengthInSamples;

        if (! (sampleRate >= 8000.0) || length <= 0)
            return fail(kEmptyOrBadRate);

        result.sampleRate = sampleRate;
        result.numChannels = numChannels;
        result.lengthInSamples = length;

        hop = (int) std::lround(sampleRate * 0.01);
        frames = (length + hop - 1) / hop;
        block = std::max(16 * hop, settings.blockSamples - settings.blockSamples % hop);

        buffer.setSize(numChannels, block);
        mono.assign((size_t) block, 0.0f);
        return true;
    }

    void report(float fraction, const juce::String& phase) const
    {
        if (progress)
            progress(juce::jlimit(0.0f, 1.0f, fraction), phase);
    }

    bool fail(const juce::String& message)
    {
        result.ok = false;
        result.message = message;
        return false;
    }

    // Walks the source from sample 0 in blocks and hands each filled block to
    // `processBlock(position, numSamples)`. Past the end of the source the block
    // holds zeros, so passes that run on by the chain's latency flush it.
    // Returns false when the cancel flag was seen at a block start.
    template <typename ProcessBlock>
    bool stream(juce::int64 passLength, ProcessBlock&& processBlock)
    {
        for (juce::int64 position = 0; position < passLength;)
        {
            if (cancel.load())
                return fail(kCancelled);

            auto n = (int) std::min<juce::int64>(block, passLength - position);
            buffer.clear();

            auto available = (int) std::min<juce::int64>(n, length - position);

            if (available > 0)
            {
                reader->read(buffer.getArrayOfWritePointers(), numChannels, position, available);
                sanitise(available);
            }

            if (! processBlock(position, n))
                return false;

            position += n;
        }

        return true;
    }

    const EnhanceSettings& settings;
    Enhancer::ProgressCallback& progress;
    const std::atomic<bool>& cancel;
    Enhancer::MeterCallback& meter;
    EnhanceResult& result;

    std::unique_ptr<juce::AudioFormatReader> reader;
    double sampleRate = 0.0;
    int numChannels = 0;
    juce::int64 length = 0;
    int hop = 0;
    juce::int64 frames = 0;
    int block = 0;
    juce::AudioBuffer<float> buffer;
    std::vector<float> mono;

private:
    // One NaN would spread through every recursive filter after it: decoded
    // samples that are not finite become silence.
    void sanitise(int numSamples)
    {
        for (int ch = 0; ch < numChannels; ++ch)
        {
            auto* data = buffer.getWritePointer(ch);

            for (int i = 0; i < numSamples; ++i)
                if (! std::isfinite(data[i]))
                    data[i] = 0.0f;
        }
    }
};

float peakOf(const juce::AudioBuffer<float>& buffer, int numChannels, int numSamples)
{
    float peak = 0.0f;

    for (int ch = 0; ch < numChannels; ++ch)
        peak = std::max(peak, buffer.getMagnitude(ch, 0, numSamples));

    return peak;
}

// The final pass: streams the source through the chain into the output file.
// So far the chain is the 70 Hz high-pass that heads every signal path.
bool renderFinal(RunContext& run, const juce::File& out, double startTime)
{
    auto& result = run.result;
    auto renderStart = nowSeconds();

    run.report(0.55f, kEnhancing);

    OutputFile output;

    if (! output.open(out, run.sampleRate, run.numChannels))
        return run.fail(kCannotWrite);

    result.outputPath = output.getTarget().getFullPathName();

    larimo::HighPass highPass;
    highPass.prepare(run.sampleRate, run.numChannels);

    const int latency = 0;
    const auto passLength = run.length + latency;

    std::vector<const float*> channels((size_t) run.numChannels);

    auto ok = run.stream(passLength, [&](juce::int64 position, int n) {
        // Latency compensation: the first `latency` samples out of the chain are
        // dropped, so output sample j lines up with source sample j.
        auto writeStart = (int) std::clamp<juce::int64>(latency - position, 0, n);
        auto writeEnd = (int) std::clamp<juce::int64>(run.length + latency - position, 0, n);
        auto inputPeak = run.meter ? peakOf(run.buffer, run.numChannels, (int) std::clamp<juce::int64>(run.length - position, 0, n))
                                   : 0.0f;

        highPass.process(run.buffer.getArrayOfWritePointers(), run.numChannels, n);

        if (writeEnd > writeStart)
        {
            for (int ch = 0; ch < run.numChannels; ++ch)
                channels[ch] = run.buffer.getReadPointer(ch, writeStart);

            if (! output.write(channels.data(), writeEnd - writeStart))
                return run.fail(kWriteFailed);

            if (run.meter)
            {
                float outputPeak = 0.0f;

                for (int ch = 0; ch < run.numChannels; ++ch)
                    outputPeak = std::max(outputPeak, run.buffer.getMagnitude(ch, writeStart, writeEnd - writeStart));

                run.meter(inputPeak, outputPeak);
            }
        }

        run.report(0.55f + 0.45f * (float) ((double) (position + n) / (double) passLength), kEnhancing);
        return true;
    });

    if (! ok)
    {
        output.discard();
        return false;
    }

    if (! output.commit())
        return run.fail(kWriteFailed);

    auto end = nowSeconds();
    result.latencySamples = latency;
    result.rf64 = output.getCommittedSize() > kLargestPlainWav;
    result.renderSeconds = end - renderStart;
    result.totalSeconds = end - startTime;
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

    if (! run.open(in))
        return result;

    result.analysisSeconds = nowSeconds() - startTime;

    if (settings.renderMode == 0)
    {
        run.report(0.20f, kLearningNoise);
    }

    if (! renderFinal(run, out, startTime))
        return result;

    result.ok = true;
    result.message = {};
    run.report(1.0f, kEnhanced);
    return result;
}

} // namespace larimo
