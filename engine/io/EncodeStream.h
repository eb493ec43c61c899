#pragma once

#include "engine/io/Delivery.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace larimo
{

class Encoder;
struct FileSink;

// An encoding that runs beside the render: the render hands over each block
// it writes, and a thread of its own encodes the blocks in order into the
// delivery file `fd` (which stays the caller's), so that the encoding is done
// soon after the render is. The encoder gets the samples exactly as the
// 24-bit WAV render holds them, so that the file equals an encoding of that
// WAV. When the encoder falls behind, push() waits for it.
class EncodeStream
{
public:
    EncodeStream(const DeliveryRequest& request, const SourceTags& tags, int fd, int numChannels, int sampleRate,
                 float codecShiftLu, const std::atomic<bool>& cancel);
    ~EncodeStream();  // stops an unfinished encoding and waits for its thread

    EncodeStream(const EncodeStream&) = delete;
    EncodeStream& operator=(const EncodeStream&) = delete;

    // Hands the encoder the next `numSamples` samples of every channel.
    // False once the encoding has failed or was cancelled (finish() then says why).
    bool push(const float* const* channels, int numSamples);

    // After the last push: waits for the encoding to end. False with `error`
    // set when it failed; else `bitrateKbps` is the encoder's.
    bool finish(int& bitrateKbps, juce::String& error);

    // A 24-bit WAV sample as it reads back: the writer rounds the float to 32
    // bits and keeps the top 24, the reader scales those back.
    static float asWavHoldsIt(float sample) noexcept;

private:
    void encode();

    const DeliveryRequest request;  // the encoder reads these while it runs
    const SourceTags tags;
    const int numChannels, sampleRate;
    const std::atomic<bool>& cancel;
    std::unique_ptr<FileSink> sink;
    std::unique_ptr<Encoder> encoder;

    std::mutex lock;
    std::condition_variable changed;
    std::deque<juce::AudioBuffer<float>> queue;
    std::deque<juce::AudioBuffer<float>> spare;  // emptied blocks, to be filled again
    bool ended = false;                          // no more blocks will come
    bool abandoned = false;                      // stop without finishing the file
    bool stopped = false;                        // the encoder's thread ended (failed, cancelled or done)
    bool ok = false;
    juce::String failure;
    std::thread thread;
};

} // namespace larimo
