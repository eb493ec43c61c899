#include "engine/RunContext.h"

#include "engine/FFmpegReader.h"
#include "engine/SourceReader.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

namespace larimo::engine
{

bool RunContext::open(const juce::File& in)
{
    reader = openSource(in);

    if (reader == nullptr)
        return fail(kCannotOpen);

    sampleRate = reader->sampleRate;

    // Blocks grow with the rate: a header claiming gigahertz would take gigabytes.
    if (! (sampleRate >= kMinSampleRate && sampleRate <= kMaxSampleRate))
        return fail(kEmptyOrBadRate);

    // A compressed source is decoded once, into a private copy that the passes
    // read at the cost of a plain file: its length is then the real one,
    // whatever its header claims. The decoding takes the first share of the
    // progress.
    if (auto* decoder = dynamic_cast<FFmpegReader*>(reader.get()))
    {
        const auto folder = settings.temporaryFolder != juce::File() ? settings.temporaryFolder : defaultTemporaryFolder();
        juce::String error;
        auto copy = decodeToTemporary(*decoder, folder, Enhancer::kMaxChannels, cancel,
                                      [this](double done) { report((float) done * kDecodeShare, kAnalysing); }, error);

        if (copy == nullptr)
            return fail(error);

        reader = std::move(copy);
        progressStart = kDecodeShare;
    }

    result.sourceNumChannels = (int) reader->numChannels;
    numChannels = juce::jlimit(1, Enhancer::kMaxChannels, (int) reader->numChannels);
    length = reader->lengthInSamples;

    if (length <= 0)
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
