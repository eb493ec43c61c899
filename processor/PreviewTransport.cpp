#include "processor/PreviewTransport.h"

#include <cmath>
#include <cstring>
#include <thread>

static_assert(std::atomic<juce::int64>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the audio thread relies on lock-free atomics");

namespace
{
constexpr int kChunk = 2048;  // device-rate samples produced per read-ahead step
}

PreviewTransport::~PreviewTransport()
{
    setSource(nullptr, 0, nullptr, 0.0);
}

void PreviewTransport::setSource(juce::PositionableAudioSource* newSource, int readAheadSize,
                                 juce::TimeSliceThread* thread, double sourceSampleRate)
{
    stop();

    if (readThread != nullptr)
        readThread->removeTimeSliceClient(this);  // waits for a slice in progress

    {
        const juce::ScopedLock lock(producerLock);
        source = newSource;
        readThread = newSource != nullptr ? thread : nullptr;
        sourceRate = sourceSampleRate > 0.0 ? sourceSampleRate : deviceRate.load();
        readAhead = std::max(kChunk * 2, readAheadSize);
        ringSize = 0;
        playPos = 0;
        validEnd = 0;
        totalLength = 0;
        attached = newSource != nullptr;
    }

    if (deviceRate > 0.0)
        prepareRing(deviceRate);

    if (readThread != nullptr)
        readThread->addTimeSliceClient(this);
}

void PreviewTransport::prepareToPlay(int, double deviceSampleRate)
{
    // A device or host that prepares again during playback keeps it going,
    // from the same time position.
    const bool wasPlaying = playing.load();
    stop();
    prepareRing(deviceSampleRate);
    wakeReader();

    if (wasPlaying)
    {
        waitUntilBuffered(kChunk, 250);
        start();
    }
}

void PreviewTransport::prepareRing(double deviceSampleRate)
{
    const juce::ScopedLock lock(producerLock);

    const double seconds = deviceRate > 0.0 ? (double) playPos.load() / deviceRate : 0.0;
    deviceRate = deviceSampleRate;

    if (source == nullptr || deviceRate <= 0.0 || sourceRate <= 0.0)
    {
        ringSize = 0;
        return;
    }

    ratio = sourceRate / deviceRate;
    totalLength = (juce::int64) std::llround((double) source->getTotalLength() / ratio);

    ringSize = readAhead;
    ring.setSize(2, ringSize, false, true, true);
    scratch.setSize(2, kChunk, false, true, true);
    input.setSize(2, (int) std::ceil(kChunk * ratio) + 16, false, true, true);
    restartAt((juce::int64) std::llround(seconds * deviceRate));
}

void PreviewTransport::start()
{
    if (source != nullptr && ringSize > 0)
        playing = true;
}

void PreviewTransport::stop()
{
    playing = false;

    // The audio thread may have seen `playing` just before: wait until it is
    // out of the ring, which takes one copy of a block at most.
    while (inRing.load())
        std::this_thread::yield();
}

void PreviewTransport::setPosition(double seconds)
{
    stop();

    {
        const juce::ScopedLock lock(producerLock);

        if (ringSize > 0)
            restartAt((juce::int64) std::llround(std::max(0.0, seconds) * deviceRate));
    }

    wakeReader();
}

void PreviewTransport::wakeReader()
{
    if (readThread != nullptr)
        readThread->moveToFrontOfQueue(this);
}

bool PreviewTransport::waitUntilBuffered(int samples, int timeoutMs) const
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (validEnd.load() < std::min(playPos.load() + samples, totalLength.load()))
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;

        juce::Thread::sleep(1);
    }

    return true;
}

double PreviewTransport::getCurrentPosition() const noexcept
{
    return deviceRate > 0.0 ? (double) playPos.load() / deviceRate : 0.0;
}

double PreviewTransport::getLengthInSeconds() const noexcept
{
    return deviceRate > 0.0 ? (double) totalLength.load() / deviceRate : 0.0;
}

void PreviewTransport::restartAt(juce::int64 position)
{
    playPos = position;
    restartReadingAt(position);
}

void PreviewTransport::restartReadingAt(juce::int64 position)
{
    validEnd = position;
    sourcePos = (juce::int64) std::llround((double) position * ratio);
    inputPending = 0;

    for (auto& r : resamplers)
        r.reset();

    // The resamplers answer with a delay of getBaseLatency() source samples.
    outputsToSkip = ratio == 1.0 ? 0 : (int) std::lround(juce::WindowedSincInterpolator::getBaseLatency() / ratio);
}

void PreviewTransport::getNextAudioBlock(const juce::AudioSourceChannelInfo& info) noexcept
{
    auto* buffer = info.buffer;
    const int n = info.numSamples;
    const int channels = std::min(2, buffer->getNumChannels());

    inRing = true;

    if (! playing.load())
    {
        inRing = false;
        info.clearActiveBufferRegion();
        return;
    }

    const auto pos = playPos.load(std::memory_order_relaxed);
    const auto end = validEnd.load(std::memory_order_acquire);
    const int available = (int) juce::jlimit((juce::int64) 0, (juce::int64) n, end - pos);

    // Plain pointers: the ring's own bookkeeping belongs to the read-ahead thread.
    for (int done = 0; done < available;)
    {
        const int index = (int) ((pos + done) % ringSize);
        const int run = std::min(available - done, ringSize - index);

        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::copy(buffer->getWritePointer(ch, info.startSample + done),
                                              ring.getReadPointer(ch, index), run);

        done += run;
    }

    // The position moves before the hand-off, so that nothing of this block
    // is left to land after a stop() has returned.
    playPos.store(pos + n, std::memory_order_release);
    inRing = false;

    if (available < n)
        for (int ch = 0; ch < channels; ++ch)
            buffer->clear(ch, info.startSample + available, n - available);

    for (int ch = channels; ch < buffer->getNumChannels(); ++ch)
        buffer->clear(ch, info.startSample, n);
}

void PreviewTransport::produce(int count)
{
    if (source->getNextReadPosition() != sourcePos)
        source->setNextReadPosition(sourcePos);

    if (ratio == 1.0)
    {
        source->getNextAudioBlock(juce::AudioSourceChannelInfo(&scratch, 0, count));
        sourcePos += count;
        return;
    }

    const int needed = (int) std::ceil(count * ratio) + 8;

    if (inputPending < needed)
    {
        const int more = needed - inputPending;
        source->getNextAudioBlock(juce::AudioSourceChannelInfo(&input, inputPending, more));
        sourcePos += more;
        inputPending = needed;
    }

    int used = 0;

    for (int ch = 0; ch < 2; ++ch)
        used = resamplers[ch].process(ratio, input.getReadPointer(ch), scratch.getWritePointer(ch), count);

    inputPending -= used;

    for (int ch = 0; ch < 2; ++ch)
        std::memmove(input.getWritePointer(ch), input.getReadPointer(ch, used), sizeof(float) * (size_t) inputPending);
}

int PreviewTransport::useTimeSlice()
{
    const juce::ScopedLock lock(producerLock);

    // Idle answers are short: a new position is read within a few ms even
    // when a wake-up crosses a slice in progress.
    if (source == nullptr || ringSize == 0)
        return 20;

    const auto play = playPos.load(std::memory_order_acquire);
    auto end = validEnd.load(std::memory_order_relaxed);

    if (end < play)
    {
        // The player ran past what was read (a slow disk): go on from where it is.
        restartReadingAt(play);
        end = play;
    }

    if (end >= totalLength.load() + kChunk)
        return 20;  // the whole rest of the source is in the ring

    // Slots of positions below `play` are free; one chunk of margin is kept.
    const auto space = play + ringSize - kChunk - end;

    if (space < kChunk)
        return 20;  // full: a chunk is played in 40 ms or more

    while (outputsToSkip > 0)
    {
        const int skip = std::min(outputsToSkip, kChunk);
        produce(skip);
        outputsToSkip -= skip;
    }

    produce(kChunk);

    for (int done = 0; done < kChunk;)
    {
        const int index = (int) ((end + done) % ringSize);
        const int run = std::min(kChunk - done, ringSize - index);

        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::copy(ring.getWritePointer(ch, index), scratch.getReadPointer(ch, done), run);

        done += run;
    }

    validEnd.store(end + kChunk, std::memory_order_release);
    return space >= 2 * kChunk ? 0 : 20;
}
