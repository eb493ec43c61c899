/*
 * Stores audio as interleaved floats in a file that has no name, then serves it back through a
 * reader. create makes the file, append adds blocks and counts frames, and release hands
 * descriptor and count to a FloatFileReader. Exactly one of the two objects owns the descriptor at
 * a time, and closing it gives the disk space back, so release comes last.
 */
#include "engine/io/TemporaryAudio.h"

#include "engine/io/FileIo.h"
#include "engine/io/Messages.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace larimo::engine
{
namespace
{

// Interleaved 32-bit float frames in an unlinked file.
class FloatFileReader final : public juce::AudioFormatReader
{
public:
    // The base class gets no stream because the samples are read straight from the descriptor,
    // which this object now owns.
    FloatFileReader(int fileDescriptor, const juce::String& formatName, double rate, int channels, juce::int64 frames)
        : juce::AudioFormatReader(nullptr, formatName), fd(fileDescriptor)
    {
        sampleRate = rate;
        numChannels = (unsigned int) channels;
        lengthInSamples = frames;
        bitsPerSample = 32;
        usesFloatingPointData = true;
    }

    ~FloatFileReader() override { ::close(fd); }

    bool readSamples(int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                     juce::int64 startSampleInFile, int numSamples) override
    {
        const auto channels = (int) numChannels;
        // The buffer is a member so that its memory is reused between reads; one reader therefore
        // must not serve two threads at once.
        scratch.resize((size_t) numSamples * (size_t) channels);

        // Frame 1000 of a stereo file starts at byte 1000 * 2 * 4 = 8000.
        const auto offset = (off_t) (startSampleInFile * channels * (juce::int64) sizeof(float));

        if (! readAllAt(fd, scratch.data(), scratch.size() * sizeof(float), offset))
            return false;

        const float* in = scratch.data();

        for (int ch = 0; ch < numDestChannels; ++ch)
        {
            if (destChannels[ch] == nullptr)
                continue;

            // The interface passes int pointers, but with usesFloatingPointData set the caller
            // expects floats in them.
            auto* dest = reinterpret_cast<float*>(destChannels[ch]) + startOffsetInDestBuffer;

            // Channels asked for beyond those in the file are filled with silence.
            if (ch >= channels)
                std::fill_n(dest, numSamples, 0.0f);
            else if (channels == 2)
                for (int i = 0; i < numSamples; ++i)  // the common case in a loop that vectorises
                    dest[i] = in[2 * i + ch];
            else
                for (int i = 0; i < numSamples; ++i)
                    dest[i] = in[(size_t) i * (size_t) channels + (size_t) ch];
        }

        return true;
    }

private:
    int fd;
    std::vector<float> scratch;
};

} // namespace

std::unique_ptr<TemporaryAudio> TemporaryAudio::create(const juce::File& folder, int channels, double rate, juce::String& error)
{
    // mkostemp writes the chosen name over the X's, so the path must be a modifiable string, and
    // the unlink below then uses the real name.
    auto path = folder.getChildFile(".larimo-audio-XXXXXX").getFullPathName().toStdString();
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);

    if (fd < 0)
    {
        // A full disk or quota gets its own message; other failures are put down to the folder and
        // name it.
        error = errno == ENOSPC || errno == EDQUOT ? kTemporaryFailed : kTemporaryFolderUnusable + folder.getFullPathName();
        return nullptr;
    }

    // Unlinked at once: the copy lives only as long as the descriptor.
    ::unlink(path.c_str());
    return std::unique_ptr<TemporaryAudio>(new TemporaryAudio(fd, channels, rate));
}

std::unique_ptr<TemporaryAudio> TemporaryAudio::createIfRoom(const juce::File& folder, int channels, double rate,
                                                             juce::int64 frames)
{
    const auto bytes = frames * channels * (juce::int64) sizeof(float);

    // Asks for twice the size, leaving as much free as the copy takes: 2880000 stereo frames need
    // 23040000 bytes, so 46080000 must be free.
    if (folder.getBytesFreeOnVolume() < 2 * bytes)
        return nullptr;

    juce::String unused;
    return create(folder, channels, rate, unused);
}

TemporaryAudio::TemporaryAudio(int fileDescriptor, int channelCount, double sampleRate)
    : fd(fileDescriptor), channels(channelCount), rate(sampleRate)
{
}

TemporaryAudio::~TemporaryAudio()
{
    // After release the descriptor is -1 and belongs to the reader, so it must not be closed here.
    if (fd >= 0)
        ::close(fd);
}

bool TemporaryAudio::append(const float* const* data, int n)
{
    // Resized for each block, so that a shorter last block writes just its own n frames.
    interleaved.resize((size_t) n * (size_t) channels);
    float* out = interleaved.data();

    if (channels == 2)
    {
        // The common case in a loop that vectorises.
        const float* __restrict left = data[0];
        const float* __restrict right = data[1];
        for (int i = 0; i < n; ++i)
        {
            out[2 * i] = left[i];
            out[2 * i + 1] = right[i];
        }
    }
    else
    {
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < n; ++i)
                out[(size_t) i * (size_t) channels + (size_t) ch] = data[ch][i];
    }

    if (! writeAll(fd, reinterpret_cast<const char*>(interleaved.data()), interleaved.size() * sizeof(float)))
        return false;

    // Counted only after the whole block is written, so a failed write never lengthens what the
    // reader will report.
    frames += n;
    return true;
}

std::unique_ptr<juce::AudioFormatReader> TemporaryAudio::release(const juce::String& formatName)
{
    // The descriptor is given up only once the reader exists; if its allocation throws, this
    // object still closes it.
    auto reader = std::make_unique<FloatFileReader>(fd, formatName, rate, channels, frames);
    fd = -1;
    return reader;
}

} // namespace larimo::engine
