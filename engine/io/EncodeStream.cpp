#include "engine/io/EncodeStream.h"

#include "engine/io/Encoder.h"
#include "engine/io/FFmpegIo.h"

#include <cerrno>
#include <vector>

#include <unistd.h>

namespace larimo
{
namespace
{

constexpr int kBlock = 8192;  // frames read at a time

// Reads `size` bytes at `offset`, going on after interruptions; false on an
// error or an early end.
bool readAll(int fd, char* data, size_t size, off_t offset)
{
    while (size > 0)
    {
        const auto n = ::pread(fd, data, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= (size_t) n;
        offset += n;
    }
    return true;
}

} // namespace

EncodeStream::EncodeStream(const DeliveryRequest& request, const SourceTags& tags, int deliveryFd, int render,
                           juce::int64 start, int channels, int rate, float codecShiftLu, const std::atomic<bool>& c)
    : renderFd(render), dataStart(start), numChannels(channels), sampleRate(rate), cancel(c),
      sink(std::make_unique<FileSink>())
{
    sink->fd = deliveryFd;
    encoder = std::make_unique<Encoder>(request, tags, *sink, codecShiftLu);  // which keeps its own copies
    thread = std::thread([this] { encode(); });
}

EncodeStream::~EncodeStream()
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        abandoned = true;
    }

    changed.notify_all();
    if (thread.joinable())
        thread.join();
}

void EncodeStream::written(juce::int64 frames)
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        available = frames;
    }
    changed.notify_all();
}

bool EncodeStream::failed() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return stopped && ! ok;
}

void EncodeStream::encode()
{
    juce::String error;
    bool good = encoder->open(numChannels, sampleRate, 0.0f, error);

    const int frameBytes = 3 * numChannels;
    std::vector<char> bytes((size_t) (kBlock * frameBytes));
    juce::AudioBuffer<float> block(numChannels, kBlock);
    juce::int64 done = 0;

    while (good)
    {
        juce::int64 there = 0;
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return abandoned || ended || available > done || cancel.load(); });

            if (abandoned || cancel.load())
            {
                error = "Cancelled";
                good = false;
                break;
            }

            there = available;
        }

        if (there <= done)
            break;  // ended, and every frame is encoded

        const auto n = (int) std::min<juce::int64>(kBlock, there - done);

        if (! readAll(renderFd, bytes.data(), (size_t) (n * frameBytes), (off_t) (dataStart + done * frameBytes)))
        {
            error = "The render could not be read back";
            good = false;
            break;
        }

        // As the WAV reader reads them: the 24 bits at the top of 32, scaled to +-1.
        for (int ch = 0; ch < numChannels; ++ch)
        {
            auto* out = block.getWritePointer(ch);
            const auto* in = reinterpret_cast<const unsigned char*>(bytes.data()) + 3 * ch;
            for (int i = 0; i < n; ++i, in += frameBytes)
            {
                const auto v = (int) (((unsigned) in[0] << 8) | ((unsigned) in[1] << 16) | ((unsigned) in[2] << 24));
                out[i] = (float) v * (1.0f / (float) 0x7fffffff);
            }
        }

        good = encoder->add(block.getArrayOfReadPointers(), n, error);
        done += n;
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
