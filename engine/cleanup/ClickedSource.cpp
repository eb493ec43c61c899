#include "engine/cleanup/ClickedSource.h"

#include <cstring>

namespace larimo::engine
{
namespace
{

// One examined stretch: about a second.
constexpr double kStretchSeconds = 1.0;

// Samples that are not finite read as silence (as the passes read them).
void scrub(float* data, int n) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        uint32_t bits;
        std::memcpy(&bits, data + i, sizeof bits);
        data[i] = (bits & 0x7f800000u) == 0x7f800000u ? 0.0f : data[i];
    }
}

} // namespace

ClickedSource::ClickedSource(std::unique_ptr<juce::AudioFormatReader> s, int channels)
    : juce::AudioFormatReader(nullptr, s->getFormatName()), source(std::move(s))
{
    sampleRate = source->sampleRate;
    bitsPerSample = 32;
    lengthInSamples = source->lengthInSamples;
    numChannels = (unsigned int) std::max(1, channels);
    usesFloatingPointData = true;
    metadataValues = source->metadataValues;

    stretch = std::max(1024, (int) std::lround(kStretchSeconds * sampleRate));
    // Room for the stretch, its context and the overlap with the one before
    // (the repair's context and longest click are a few tens of milliseconds).
    const int capacity = stretch + 2 * std::max(1024, (int) std::lround(0.1 * sampleRate));
    repair.prepare(sampleRate, capacity);
    margin = repair.margin();
    overlap = repair.maxRegionLength();
    window.setSize((int) numChannels, stretch + overlap + 2 * margin);
    jassert(window.getNumSamples() <= capacity);
}

bool ClickedSource::examineUpTo(juce::int64 end)
{
    const int channels = (int) numChannels;
    end = std::min(end, lengthInSamples);

    while (examined < end)
    {
        // The stretch, from `overlap` samples before it (so that a click
        // across its start is seen whole), with `margin` samples of the
        // source on either side (silence beyond its ends), the clicks already
        // repaired in place.
        const auto from = examined - overlap - margin;
        const auto span = (int) std::min<juce::int64>(stretch, lengthInSamples - examined);
        const int n = overlap + span + 2 * margin;
        window.clear();

        const auto readFrom = std::max<juce::int64>(from, 0);
        const auto readCount = (int) (std::min<juce::int64>(from + n, lengthInSamples) - readFrom);
        const int offset = (int) (readFrom - from);
        std::vector<float*> at((size_t) channels);
        for (int ch = 0; ch < channels; ++ch)
            at[(size_t) ch] = window.getWritePointer(ch, offset);

        if (readCount > 0 && ! source->read(at.data(), channels, readFrom, readCount))
            return false;

        for (int ch = 0; ch < channels; ++ch)
            scrub(at[(size_t) ch], readCount);
        applyPatches(window.getArrayOfWritePointers(), channels, from, n);

        // A click wholly before the stretch was the stretch before's to find.
        found.clear();
        repair.detect(window.getArrayOfReadPointers(), channels, n, found);
        found.erase(std::remove_if(found.begin(), found.end(),
                                   [&](const ClickRegion& r) { return from + r.start + r.length <= examined; }),
                    found.end());
        repair.repair(window.getArrayOfWritePointers(), channels, n, found);

        for (const auto& region : found)
        {
            Patch patch;
            patch.start = from + region.start;
            patch.length = region.length;
            for (int ch = 0; ch < channels; ++ch)
                patch.samples.insert(patch.samples.end(), window.getReadPointer(ch, region.start),
                                     window.getReadPointer(ch, region.start) + region.length);
            patches.push_back(std::move(patch));
        }

        // Kept by start (a click across the stretch's start may come before
        // one the stretch before found).
        if (! std::is_sorted(patches.begin(), patches.end(), [](const Patch& a, const Patch& b) { return a.start < b.start; }))
            std::sort(patches.begin(), patches.end(), [](const Patch& a, const Patch& b) { return a.start < b.start; });

        examined += span;
    }

    return true;
}

void ClickedSource::applyPatches(float* const* channels, int channelCount, juce::int64 start, int n) const
{
    // The first patch that ends after `start`.
    auto it = std::lower_bound(patches.begin(), patches.end(), start,
                               [](const Patch& p, juce::int64 s) { return p.start + p.length <= s; });

    for (; it != patches.end() && it->start < start + n; ++it)
    {
        const auto first = std::max(it->start, start), last = std::min(it->start + it->length, start + n);
        for (int ch = 0; ch < std::min(channelCount, (int) numChannels); ++ch)
            if (channels[ch] != nullptr)
                std::memcpy(channels[ch] + (first - start), it->samples.data() + (size_t) ch * (size_t) it->length + (first - it->start),
                            sizeof(float) * (size_t) (last - first));
    }
}

bool ClickedSource::readSamples(int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                                juce::int64 startSampleInFile, int numSamples)
{
    if (! examineUpTo(startSampleInFile + numSamples))
        return false;

    std::vector<float*> at((size_t) numDestChannels);
    for (int ch = 0; ch < numDestChannels; ++ch)
        at[(size_t) ch] = destChannels[ch] != nullptr ? reinterpret_cast<float*>(destChannels[ch]) + startOffsetInDestBuffer : nullptr;

    if (! source->read(at.data(), std::min(numDestChannels, (int) numChannels), startSampleInFile, numSamples))
        return false;

    for (int ch = 0; ch < std::min(numDestChannels, (int) numChannels); ++ch)
        if (at[(size_t) ch] != nullptr)
            scrub(at[(size_t) ch], numSamples);

    applyPatches(at.data(), numDestChannels, startSampleInFile, numSamples);
    return true;
}

} // namespace larimo::engine
