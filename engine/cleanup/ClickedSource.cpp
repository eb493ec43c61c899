#include "engine/cleanup/ClickedSource.h"

#include <cstring>
#include <thread>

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

ClickedSource::ClickedSource(std::unique_ptr<juce::AudioFormatReader> s, int channels, int threads)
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
    workers.resize((size_t) std::max(1, threads));
    for (auto& w : workers)
    {
        w.repair.prepare(sampleRate, capacity);
        margin = w.repair.margin();
        overlap = w.repair.maxRegionLength();
        w.window.setSize((int) numChannels, stretch + overlap + 2 * margin);
        jassert(w.window.getNumSamples() <= capacity);
    }
}

ClickedSource::~ClickedSource() = default;

bool ClickedSource::examine(Worker& w, juce::int64 begin)
{
    // The stretch from `begin`, from `overlap` samples before it (so that a
    // click across its start is seen whole), with `margin` samples of the
    // source on either side (silence beyond its ends). Each stretch reads
    // only the source, so that the stretches can be examined in any order
    // and side by side with the same result.
    const int channels = (int) numChannels;
    const auto from = begin - overlap - margin;
    const auto span = (int) std::min<juce::int64>(stretch, lengthInSamples - begin);
    const int n = overlap + span + 2 * margin;
    w.window.clear();
    w.patches.clear();

    const auto readFrom = std::max<juce::int64>(from, 0);
    const auto readCount = (int) (std::min<juce::int64>(from + n, lengthInSamples) - readFrom);
    const int offset = (int) (readFrom - from);
    auto& at = w.pointers;
    at.resize((size_t) channels);
    for (int ch = 0; ch < channels; ++ch)
        at[(size_t) ch] = w.window.getWritePointer(ch, offset);

    if (readCount > 0)
    {
        const std::lock_guard<std::mutex> lock(reading);
        if (! source->read(at.data(), channels, readFrom, readCount))
            return false;
    }

    for (int ch = 0; ch < channels; ++ch)
        scrub(at[(size_t) ch], readCount);

    // A click wholly before the stretch was the stretch before's to find.
    w.found.clear();
    w.repair.detect(w.window.getArrayOfReadPointers(), channels, n, w.found);
    w.found.erase(std::remove_if(w.found.begin(), w.found.end(),
                                 [&](const ClickRegion& r) { return from + r.start + r.length <= begin; }),
                  w.found.end());
    w.repair.repair(w.window.getArrayOfWritePointers(), channels, n, w.found);

    for (const auto& region : w.found)
    {
        Patch patch;
        patch.start = from + region.start;
        patch.length = region.length;
        for (int ch = 0; ch < channels; ++ch)
            patch.samples.insert(patch.samples.end(), w.window.getReadPointer(ch, region.start),
                                 w.window.getReadPointer(ch, region.start) + region.length);
        w.patches.push_back(std::move(patch));
    }
    return true;
}

bool ClickedSource::examineUpTo(juce::int64 end)
{
    end = std::min(end, lengthInSamples);

    while (examined < end)
    {
        // As many stretches at once as there are workers, each on a thread
        // of its own (the first on this one).
        const auto count = std::min<juce::int64>((juce::int64) workers.size(), (lengthInSamples - examined + stretch - 1) / stretch);
        std::vector<std::thread> threads;
        std::vector<char> ok((size_t) count, 0);
        for (juce::int64 k = 1; k < count; ++k)
            threads.emplace_back([&, k] { ok[(size_t) k] = examine(workers[(size_t) k], examined + k * stretch) ? 1 : 0; });
        ok[0] = examine(workers[0], examined) ? 1 : 0;
        for (auto& t : threads)
            t.join();

        for (juce::int64 k = 0; k < count; ++k)
        {
            if (! ok[(size_t) k])
                return false;
            for (auto& patch : workers[(size_t) k].patches)
                patches.push_back(std::move(patch));
        }

        // Kept by start (a click across a stretch's start may come before
        // one the stretch before found).
        const auto byStart = [](const Patch& a, const Patch& b) { return a.start < b.start; };
        if (! std::is_sorted(patches.begin(), patches.end(), byStart))
            std::sort(patches.begin(), patches.end(), byStart);

        examined = std::min(lengthInSamples, examined + count * stretch);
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

    auto& at = readPointers;
    at.resize((size_t) numDestChannels);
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
