// The whole run next to its input/output floor: a plain decode of the source
// and write of a 24-bit WAV of the same shape.

#include "Bench.h"
#include "engine/Enhancer.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace larimo::bench
{
namespace
{

void decodeAndWrite(const juce::File& source, const juce::File& target)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(source));
    target.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream>(target, 16384);
    std::unique_ptr<juce::AudioFormatWriter> writer(
        juce::WavAudioFormat().createWriterFor(stream.release(), reader->sampleRate, reader->numChannels, 24, {}, 0));

    const int block = 32768;
    juce::AudioBuffer<float> buffer((int) reader->numChannels, block);

    for (juce::int64 pos = 0; pos < reader->lengthInSamples; pos += block)
    {
        auto n = (int) std::min<juce::int64>(block, reader->lengthInSamples - pos);
        reader->read(buffer.getArrayOfWritePointers(), (int) reader->numChannels, pos, n);
        writer->writeFromFloatArrays(buffer.getArrayOfReadPointers(), (int) reader->numChannels, n);
    }
}

} // namespace

void runEngineBench(const juce::File& source)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(source));

    if (reader == nullptr)
    {
        std::fprintf(stderr, "cannot read %s\n", source.getFullPathName().toRawUTF8());
        return;
    }

    auto audioSeconds = (double) reader->lengthInSamples / reader->sampleRate;
    std::printf("source: %s, %.0f s, %u ch, %.0f Hz\n", source.getFileName().toRawUTF8(), audioSeconds,
                reader->numChannels, reader->sampleRate);

    auto target = source.getSiblingFile("bench-output.wav");
    auto copySeconds = bestOf(3, [&] { decodeAndWrite(source, target); });
    reportSpeed("decode + write 24-bit WAV (the floor)", audioSeconds, copySeconds);

    const std::pair<const char*, int> qualities[] = { { "Normal", 1 }, { "HQ", 2 }, { "Ultra", 4 } };

    for (const auto& [name, factor] : qualities)
    {
        EnhanceSettings settings;
        settings.oversampling = factor;
        std::atomic<bool> cancel { false };
        EnhanceResult result;

        auto seconds = bestOf(2, [&] { result = Enhancer::run(source, target, settings, nullptr, cancel, nullptr); });

        if (! result.ok)
        {
            std::printf("enhance %s failed: %s\n", name, result.message.toRawUTF8());
            continue;
        }

        reportSpeed(juce::String("enhance, ") + name, audioSeconds, seconds,
                    juce::String::formatted("   %.2fx the floor's time", seconds / copySeconds));
        std::printf("    passes (s): stereo %.2f, analysis %.2f, noise %.2f, measure %.2f, render %.2f, total %.2f\n",
                    result.stereoSeconds, result.analysisSeconds, result.noiseSeconds, result.measureSeconds,
                    result.renderSeconds, result.totalSeconds);
    }

    target.deleteFile();
}

} // namespace larimo::bench
