#include "engine/passes/RunContext.h"

#include "engine/cleanup/ClickedSource.h"

#include "dsp/DeEsser.h"
#include "dsp/PhaseAligner.h"
#include "dsp/SoftClipper.h"
#include "dsp/SpectralNR.h"
#include "dsp/TruePeakLimiter.h"
#include "engine/io/CodecShift.h"
#include "engine/io/Delivery.h"
#include "engine/io/FFmpegReader.h"
#include "engine/io/SourceCheck.h"
#include "engine/io/SourceReader.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace larimo::engine
{

juce::int64 RunContext::renderLengthBound()
{
    if (renderLength == 0)
        renderLength = length + SpectralNR::frameSizeFor(sampleRate)
                       + (settings.bypassClipper ? 0 : SoftClipper::latencyFor(settings.oversampling))
                       + (settings.deEss ? DeEsser::latencyFor(sampleRate) : 0)
                       + PhaseAligner::latencyFor(sampleRate)
                       + TruePeakLimiter::latencyFor(sampleRate, settings.oversampling);

    return renderLength;
}

bool RunContext::open(const juce::File& in)
{
    return open(openSource(in), in);
}

bool RunContext::open(std::unique_ptr<juce::AudioFormatReader> source, const juce::File& in)
{
    reader = std::move(source);
    result.format = settings.format;  // what was asked for, also when the run fails

    if (reader == nullptr)
        return fail(kCannotOpen);

    sampleRate = reader->sampleRate;

    // Blocks grow with the rate: a header claiming gigahertz would take gigabytes.
    if (! (sampleRate >= kMinSampleRate && sampleRate <= kMaxSampleRate))
        return fail(kEmptyOrBadRate);

    // A format that cannot hold the result fails before any of the work.
    if (settings.format != DeliveryFormat::wav)
    {
        const auto why = Delivery::unsupported(settings.format, juce::jlimit(1, kMaxChannels, (int) reader->numChannels));

        if (why.isNotEmpty())
            return fail(why);

        progressEnd = 1.0f - kEncodeShare;
    }

    // The tags from the demuxer that reads the source, when there is one.
    if (auto* decoder = dynamic_cast<FFmpegReader*>(reader.get()))
        tags = decoder->sourceTags();
    else if (in != juce::File())
        tags = readSourceTags(in);

    result.tagNotes = tags.notes;

    // A WAV's broadcast extension, field for field as the WAV writer takes
    // it, and the speakers its channel mask names.
    if (dynamic_cast<FFmpegReader*>(reader.get()) == nullptr)
    {
        tags.takeBroadcast(reader->metadataValues, in != juce::File() ? broadcastChunkOf(in) : juce::MemoryBlock());
        if (reader->metadataValues.containsKey("ChannelMask"))
            tags.channelMask = (uint64_t) (juce::uint32) reader->metadataValues["ChannelMask"].getLargeIntValue();
    }

    // A compressed source is decoded once, into a private copy that the passes
    // read at the cost of a plain file: its length is then the real one,
    // whatever its header claims. The decoding takes the first share of the
    // progress.
    if (auto* decoder = dynamic_cast<FFmpegReader*>(reader.get()))
    {
        juce::String error;
        auto copy = decodeToTemporary(*decoder, temporaryFolderFor(settings), kMaxChannels, cancel,
                                      [this](double done) { report((float) done * kDecodeShare, phase::analysing); }, error);

        if (copy == nullptr)
            return fail(error);

        reader = std::move(copy);
        progressStart = kDecodeShare;
    }

    result.sourceNumChannels = (int) reader->numChannels;
    numChannels = juce::jlimit(1, kMaxChannels, (int) reader->numChannels);
    length = reader->lengthInSamples;

    if (length <= 0)
        return fail(kEmptyOrBadRate);

    result.sampleRate = sampleRate;
    result.numChannels = numChannels;
    result.lengthInSamples = length;
    codec = codecShift(settings.format, settings.bitrateKbps, numChannels);

    hop = (int) std::lround(sampleRate * 0.01);
    const auto frameCount = (length + hop - 1) / hop;

    // A header can claim any length; per-frame data that cannot be indexed
    // could not be held either.
    if (frameCount > INT_MAX / 4)
        throw std::bad_alloc();

    frames = (int) frameCount;
    block = std::max(16 * hop, settings.blockSamples - settings.blockSamples % hop);

    // Clicks are repaired as the source is read, before any pass sees it.
    if (settings.declick)
    {
        auto clicked = std::make_unique<ClickedSource>(std::move(reader), numChannels, threadCount());
        clickedSource = clicked.get();
        reader = std::move(clicked);
    }

    return true;
}

int threadCountFor(const EnhanceSettings& settings) noexcept
{
    return settings.threads > 0 ? settings.threads : (int) std::max(1u, std::thread::hardware_concurrency());
}

juce::File temporaryFolderFor(const EnhanceSettings& settings)
{
    return settings.temporaryFolder != juce::File() ? settings.temporaryFolder : defaultTemporaryFolder();
}

void RunContext::prepareBlock(PassBlock& b) const
{
    b.audio.setSize(numChannels, block);
    for (auto* v : { &b.mono, &b.levelGain, &b.gate })
        v->resize((size_t) block);
}

float peakOf(const juce::AudioBuffer<float>& buffer, int numChannels, int start, int numSamples)
{
    float peak = 0.0f;

    for (int ch = 0; ch < numChannels; ++ch)
        peak = std::max(peak, buffer.getMagnitude(ch, start, numSamples));

    return peak;
}

float peakOf(const float* const* channels, int numChannels, int numSamples)
{
    float peak = 0.0f;

    for (int ch = 0; ch < numChannels; ++ch)
    {
        const auto range = juce::FloatVectorOperations::findMinAndMax(channels[ch], numSamples);
        peak = std::max({ peak, -range.getStart(), range.getEnd() });
    }

    return peak;
}

bool RunContext::read(PassBlock& b, juce::int64 index, juce::int64 passLength, juce::AudioFormatReader& from)
{
    b.position = index * block;
    b.numSamples = (int) std::min<juce::int64>(block, passLength - b.position);
    b.audio.clear();
    const auto available = (int) std::clamp<juce::int64>(from.lengthInSamples - b.position, 0, b.numSamples);

    if (available == 0)
        return true;

    // A reader that fails must not pass as silence in a result.
    if (! from.read(b.audio.getArrayOfWritePointers(), numChannels, b.position, available))
        return false;

    // One NaN would spread through every recursive filter after it: decoded
    // samples that are not finite become silence. Branch-free on the bits
    // (all exponent bits set: infinity or NaN) so that the loop vectorises;
    // the same test as std::isfinite. The run's own copies are read back
    // exactly as they were written: the pass that wrote them did not
    // scrub its output either.
    for (int ch = 0; &from == reader.get() && ch < numChannels; ++ch)
    {
        auto* data = b.audio.getWritePointer(ch);

        for (int i = 0; i < available; ++i)
        {
            uint32_t bits;
            std::memcpy(&bits, data + i, sizeof bits);
            data[i] = (bits & 0x7f800000u) == 0x7f800000u ? 0.0f : data[i];
        }
    }

    return true;
}

bool RunContext::pipeline(juce::int64 passLength, const std::vector<PassStage>& stages, juce::AudioFormatReader* from)
{
    const auto blockCount = (passLength + block - 1) / block;
    auto& source = from != nullptr ? *from : *reader;

    if (threadCount() > 1 && stages.size() > 1 && blockCount > 1)
        return pipelineOnThreads(passLength, stages, source);

    PassBlock b;
    prepareBlock(b);

    for (juce::int64 i = 0; i < blockCount; ++i)
    {
        if (cancel.load())
            return fail(kCancelled);

        if (! read(b, i, passLength, source))
            return fail(kReadFailed);

        for (const auto& stage : stages)
            if (! stage(b))
                return false;
    }

    return true;
}

bool RunContext::pipelineOnThreads(juce::int64 passLength, const std::vector<PassStage>& stages,
                                   juce::AudioFormatReader& source)
{
    const auto blockCount = (passLength + block - 1) / block;
    const auto stageCount = stages.size();
    const auto slotCount = (juce::int64) (2 * stageCount);
    std::vector<PassBlock> slots((size_t) slotCount);

    for (auto& b : slots)
        prepareBlock(b);

    // done[s]: how many blocks stage s has finished. Stage s may take block i
    // when the stage before it has finished it; the first stage may refill a
    // slot when the last stage has finished the block it held.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<juce::int64> done(stageCount, 0);
    bool stopped = false;
    juce::String failure;
    std::exception_ptr error;

    const auto stop = [&](const juce::String& message, std::exception_ptr e) {
        {
            std::lock_guard lock(mutex);
            if (! stopped)
                failure = message, error = e;
            stopped = true;
        }
        changed.notify_all();
    };

    const auto runStage = [&](size_t s) {
        try
        {
            for (juce::int64 i = 0; i < blockCount; ++i)
            {
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] {
                        return stopped || (s == 0 ? done.back() + slotCount > i : done[s - 1] > i);
                    });

                    if (stopped)
                        return;
                }

                if (cancel.load())
                    return stop(kCancelled, {});

                auto& b = slots[(size_t) (i % slotCount)];

                if (s == 0 && ! read(b, i, passLength, source))
                    return stop(kReadFailed, {});

                if (! stages[s](b))
                    return stop({}, {});

                {
                    std::lock_guard lock(mutex);
                    done[s] = i + 1;
                }
                changed.notify_all();
            }
        }
        catch (...)
        {
            stop({}, std::current_exception());
        }
    };

    std::vector<std::thread> threads;

    try
    {
        for (size_t s = 0; s + 1 < stageCount; ++s)
            threads.emplace_back(runStage, s);
    }
    catch (...)
    {
        stop({}, std::current_exception());  // no thread to spare: the last stage stops at once
    }

    runStage(stageCount - 1);

    for (auto& t : threads)
        t.join();

    if (error)
        std::rethrow_exception(error);

    if (! stopped)
        return true;

    return failure.isNotEmpty() ? fail(failure) : false;
}

void RunContext::applyStereoMatrix(PassBlock& b) const noexcept
{
    if (numChannels != 2)
        return;

    const auto [ll, lr, rl, rr] = stereoMatrix;
    auto* left = b.audio.getWritePointer(0);
    auto* right = b.audio.getWritePointer(1);

    for (int i = 0; i < b.numSamples; ++i)
    {
        const float l = left[i], r = right[i];
        left[i] = ll * l + lr * r;
        right[i] = rl * l + rr * r;
    }
}

void RunContext::mixToMono(PassBlock& b) const noexcept
{
    const int n = b.numSamples;
    float* mono = b.mono.data();
    std::copy_n(b.audio.getReadPointer(0), n, mono);

    if (numChannels == 1)
        return;

    for (int ch = 1; ch < numChannels; ++ch)
    {
        const auto* data = b.audio.getReadPointer(ch);
        for (int i = 0; i < n; ++i)
            mono[i] += data[i];
    }

    const auto count = (float) numChannels;
    for (int i = 0; i < n; ++i)
        mono[i] /= count;
}

} // namespace larimo::engine
