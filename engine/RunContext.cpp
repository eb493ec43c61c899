#include "engine/RunContext.h"

#include "engine/SourceCheck.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

namespace larimo::engine
{

bool RunContext::open(const juce::File& in)
{
    if (! isSafeToOpen(in))
        return fail(kCannotOpen);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    reader.reset(formats.createReaderFor(in));

    if (reader == nullptr)
        return fail(kCannotOpen);

    sampleRate = reader->sampleRate;
    numChannels = juce::jlimit(1, Enhancer::kMaxChannels, (int) reader->numChannels);
    length = reader->lengthInSamples;

    // An uncompressed file cannot hold more frames than the bytes after the
    // start of its sample data: a recording cut short, or a header claiming
    // hours, is taken for what is there instead of being padded with silence.
    const auto format = reader->getFormatName();
    const auto bytesPerFrame = (juce::int64) reader->numChannels * (juce::int64) reader->bitsPerSample / 8;

    if ((format == "WAV file" || format == "AIFF file") && bytesPerFrame > 0)
        length = std::min(length, (in.getSize() - std::max<juce::int64>(0, audioDataOffset(in))) / bytesPerFrame);

    // Blocks grow with the rate: a header claiming gigahertz would take gigabytes.
    if (! (sampleRate >= kMinSampleRate && sampleRate <= kMaxSampleRate) || length <= 0)
        return fail(kEmptyOrBadRate);

    result.sampleRate = sampleRate;
    result.numChannels = numChannels;
    result.lengthInSamples = length;

    hop = (int) std::lround(sampleRate * 0.01);
    const auto frameCount = (length + hop - 1) / hop;

    // A header can claim any length; per-frame data that cannot be indexed
    // could not be held either.
    if (frameCount > INT_MAX / 4)
        throw std::bad_alloc();

    frames = (int) frameCount;
    block = std::max(16 * hop, settings.blockSamples - settings.blockSamples % hop);

    buffer.setSize(numChannels, block);
    mono.assign((size_t) block, 0.0f);
    return true;
}

void RunContext::sanitise(int numSamples) noexcept
{
    for (int ch = 0; ch < numChannels; ++ch)
    {
        auto* data = buffer.getWritePointer(ch);

        // Branch-free on the bits (all exponent bits set: infinity or NaN) so
        // that the loop vectorises; the same test as std::isfinite.
        for (int i = 0; i < numSamples; ++i)
        {
            uint32_t bits;
            std::memcpy(&bits, data + i, sizeof bits);
            data[i] = (bits & 0x7f800000u) == 0x7f800000u ? 0.0f : data[i];
        }
    }
}

void RunContext::applyStereoMatrix(int numSamples) noexcept
{
    if (numChannels != 2)
        return;

    const auto [ll, lr, rl, rr] = stereoMatrix;
    auto* left = buffer.getWritePointer(0);
    auto* right = buffer.getWritePointer(1);

    for (int i = 0; i < numSamples; ++i)
    {
        const float l = left[i], r = right[i];
        left[i] = ll * l + lr * r;
        right[i] = rl * l + rr * r;
    }
}

void RunContext::mixToMono(int numSamples) noexcept
{
    std::copy_n(buffer.getReadPointer(0), numSamples, mono.data());

    if (numChannels == 1)
        return;

    for (int ch = 1; ch < numChannels; ++ch)
    {
        const auto* data = buffer.getReadPointer(ch);
        for (int i = 0; i < numSamples; ++i)
            mono[(size_t) i] += data[i];
    }

    const auto count = (float) numChannels;
    for (int i = 0; i < numSamples; ++i)
        mono[(size_t) i] /= count;
}

} // namespace larimo::engine
