/*
 * Encodes a 24-bit render on a second thread while the render's file is still growing. written()
 * raises the count of frames that may be read, the encoder's source waits for that count and then
 * reads the samples from the file, and finish() makes the count final and joins the thread. Both
 * sides share their state under `lock` and wake each other through `changed`. The last written()
 * must come before finish(), since the count then standing is taken as the length.
 */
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

// Reads `size` bytes at `offset`, going on after interruptions; false on an
// error or an early end.
bool readAll(int fd, char* data, size_t size, off_t offset)
{
    // pread takes its own offset, so the encoder's threads can share one descriptor without moving
    // a common file position.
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
    // Started last, as encode() uses the encoder and the shared state at once.
    thread = std::thread([this] { encode(); });
}

EncodeStream::~EncodeStream()
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        // Without this the join could wait forever for frames that will not come.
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
        // A total from the start, not an increment.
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
    // The render as it is written: its frames wait until the render has put
    // them in the file (or has ended, or the encoding is stopped).
    struct RenderSource final : EncoderSource
    {
        explicit RenderSource(EncodeStream& s) : stream(s) {}

        juce::int64 reach(juce::int64 frames) override
        {
            std::unique_lock<std::mutex> guard(stream.lock);
            stream.changed.wait(guard, [&] {
                return stream.abandoned || stream.ended || stream.available >= frames || stream.cancel.load();
            });
            // Tested before the count: a short count would read as the render's end and the file
            // would be completed.
            if (stream.abandoned || stream.cancel.load())
                return -1;
            return std::min(frames, stream.available);
        }

        bool read(juce::int64 start, int n, float* const* channels) override
        {
            const int frameBytes = 3 * stream.numChannels;
            // Local to the call, because pieces are read by several threads at once.
            std::vector<char> bytes((size_t) n * (size_t) frameBytes);

            if (! readAll(stream.renderFd, bytes.data(), bytes.size(), (off_t) (stream.dataStart + start * frameBytes)))
                return false;

            // As the WAV reader reads them: the 24 bits at the top of 32, scaled to +-1.
            for (int ch = 0; ch < stream.numChannels; ++ch)
            {
                auto* out = channels[ch];
                const auto* in = reinterpret_cast<const unsigned char*>(bytes.data()) + 3 * ch;
                for (int i = 0; i < n; ++i, in += frameBytes)
                {
                    // Little-endian bytes 00 00 40 give 0x40000000, which scales to 0.5; 00 00 80
                    // sets the sign bit and gives -1.
                    const auto v = (int) (((unsigned) in[0] << 8) | ((unsigned) in[1] << 16) | ((unsigned) in[2] << 24));
                    out[i] = (float) v * (1.0f / (float) 0x7fffffff);
                }
            }
            return true;
        }

        EncodeStream& stream;
    };

    juce::String error;
    RenderSource source(*this);
    // Length 0 means not known yet, which also caps the workers for MP3 and AAC.
    const bool good = encoder->open(numChannels, sampleRate, 0.0f, error) && encoder->encode(source, 0, nullptr, error);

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

    // Read without the lock: the join has ended the thread that wrote them.
    if (! ok)
    {
        error = failure.isNotEmpty() ? failure : juce::String("The encoding failed");
        return false;
    }

    bitrateKbps = encoder->bitrateKbps();
    return true;
}

} // namespace larimo
