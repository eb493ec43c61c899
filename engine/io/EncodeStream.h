#pragma once

#include "engine/io/Delivery.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace larimo
{

class Encoder;
struct FileSink;

// An encoding that runs beside the render: it follows the 24-bit WAV render
// as it is written (read through `renderFd` from `dataStart`, the frames the
// render says are in the file), and a thread of its own encodes them in
// order into the delivery file `deliveryFd`, so that the encoding is done
// soon after the render is (MP3 and AAC on several threads, in pieces that
// follow the render each from its own place). Both descriptors stay the
// caller's.
// The encoder reads the samples as the WAV holds them, so that the file
// equals an encoding of the finished WAV. The render never waits for it.
class EncodeStream
{
public:
    EncodeStream(const DeliveryRequest& request, const SourceTags& tags, int deliveryFd, int renderFd,
                 juce::int64 dataStart, int numChannels, int sampleRate, float codecShiftLu,
                 const std::atomic<bool>& cancel);
    ~EncodeStream();  // stops an unfinished encoding and waits for its thread

    EncodeStream(const EncodeStream&) = delete;
    EncodeStream& operator=(const EncodeStream&) = delete;

    // The render has put its first `frames` frames into the file.
    void written(juce::int64 frames);

    // Whether the encoding has failed or was cancelled (finish() says why).
    bool failed() const;

    // After the render's last frames: waits for the encoding to end. False
    // with `error` set when it failed; else `bitrateKbps` is the encoder's.
    bool finish(int& bitrateKbps, juce::String& error);

private:
    void encode();

    const int renderFd;
    const juce::int64 dataStart;
    const int numChannels, sampleRate;
    const std::atomic<bool>& cancel;
    std::unique_ptr<FileSink> sink;
    std::unique_ptr<Encoder> encoder;

    mutable std::mutex lock;
    std::condition_variable changed;
    juce::int64 available = 0;  // frames in the file
    bool ended = false;         // no more will come
    bool abandoned = false;     // stop without finishing the file
    bool stopped = false;       // the encoder's thread ended (failed, cancelled or done)
    bool ok = false;
    juce::String failure;
    std::thread thread;
};

} // namespace larimo
