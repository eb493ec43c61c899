#pragma once

// Audio kept for a later pass of the same run: 32-bit float frames in an
// unlinked file in a temporary folder, appended block by block and read
// back through a reader at the cost of a plain file read. Nothing is left
// on disk however the run ends. Private to the engine.

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace larimo::engine
{

class TemporaryAudio
{
public:
    // An empty copy for `channels` channels at `rate` in `folder`; nullptr
    // with `error` set when the folder is missing, unwritable or full.
    static std::unique_ptr<TemporaryAudio> create(const juce::File& folder, int channels, double rate, juce::String& error);

    // A copy that the run can do without (it saves work): only when the
    // folder has room for `frames` frames and as much again to spare.
    static std::unique_ptr<TemporaryAudio> createIfRoom(const juce::File& folder, int channels, double rate, juce::int64 frames);

    ~TemporaryAudio();

    // Appends n frames of `channels` channels; false when the disk is full.
    bool append(const float* const* data, int n);

    // A reader over what was appended, named `formatName`; the copy goes
    // with it (this object is empty afterwards).
    std::unique_ptr<juce::AudioFormatReader> release(const juce::String& formatName);

private:
    TemporaryAudio(int fd, int channels, double rate);

    int fd;
    int channels;
    double rate;
    juce::int64 frames = 0;
    std::vector<float> interleaved;
};

} // namespace larimo::engine
