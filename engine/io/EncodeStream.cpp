#include "engine/io/EncodeStream.h"

#include "engine/io/Encoder.h"
#include "engine/io/FFmpegIo.h"

#include <cmath>
#include <limits>

namespace larimo
{
namespace
{

// The blocks the render may run ahead of the encoder.
constexpr size_t kQueuedBlocks = 8;

} // namespace

float EncodeStream::asWavHoldsIt(float sample) noexcept
{
    // As juce::AudioFormatWriter and WavAudioFormat's 24-bit writer and reader do.
    const double s = sample;
    const int full = s <= -1.0 ? std::numeric_limits<int>::min()
                     : s >= 1.0 ? std::numeric_limits<int>::max()
                                : juce::roundToInt(std::numeric_limits<int>::max() * s);
    const int kept = (full >> 8) * 256;
    return (float) kept * (1.0f / (float) 0x7fffffff);
}

EncodeStream::EncodeStream(const DeliveryRequest& r, const SourceTags& t, int fd, int channels, int rate,
                           float codecShiftLu, const std::atomic<bool>& c)
    : request(r), tags(t), numChannels(channels), sampleRate(rate), cancel(c), sink(std::make_unique<FileSink>())
{
    sink->fd = fd;
    encoder = std::make_unique<Encoder>(request, tags, *sink, codecShiftLu);
    thread = std::thread([this] { encode(); });
}

EncodeStream::~EncodeStream()
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        ended = abandoned = true;  // an unfinished encoding ends here, unfinished
        queue.clear();
    }

    changed.notify_all();
    if (thread.joinable())
        thread.join();
}

bool EncodeStream::push(const float* const* channels, int numSamples)
{
    if (numSamples <= 0)
        return true;

    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return stopped || queue.size() < kQueuedBlocks; });

    if (stopped)
        return false;

    juce::AudioBuffer<float> block;
    if (! spare.empty())
    {
        block = std::move(spare.front());
        spare.pop_front();
    }
    guard.unlock();

    block.setSize(numChannels, numSamples, false, false, true);
    for (int ch = 0; ch < numChannels; ++ch)
    {
        auto* out = block.getWritePointer(ch);
        for (int i = 0; i < numSamples; ++i)
            out[i] = asWavHoldsIt(channels[ch][i]);
    }

    guard.lock();
    queue.push_back(std::move(block));
    guard.unlock();
    changed.notify_all();
    return true;
}

void EncodeStream::encode()
{
    juce::String error;
    bool good = encoder->open(numChannels, sampleRate, 0.0f, error);

    while (good)
    {
        juce::AudioBuffer<float> block;
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [this] { return ended || ! queue.empty() || cancel.load(); });

            if (abandoned || cancel.load())
            {
                error = "Cancelled";
                good = false;
                break;
            }

            if (queue.empty())
                break;  // ended: every block is in

            block = std::move(queue.front());
            queue.pop_front();
        }
        changed.notify_all();

        good = encoder->add(block.getArrayOfReadPointers(), block.getNumSamples(), error);

        const std::lock_guard<std::mutex> guard(lock);
        spare.push_back(std::move(block));
    }

    if (good)
        good = encoder->finish(error);

    {
        const std::lock_guard<std::mutex> guard(lock);
        stopped = true;
        ok = good;
        failure = error;
    }
    changed.notify_all();
}

bool EncodeStream::finish(int& bitrateKbps, juce::String& error)
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        ended = true;
    }
    changed.notify_all();

    if (thread.joinable())
        thread.join();

    if (! ok)
    {
        error = failure.isNotEmpty() ? failure : juce::String("The encoding failed");
        return false;
    }

    bitrateKbps = encoder->bitrateKbps();
    return true;
}

} // namespace larimo
