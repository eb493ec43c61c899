/*
 * Opens an audio file for reading, with JUCE's WAV and AIFF readers where the header check passes
 * and the format matches, and otherwise through FFmpegReader. A decoder can also be run once from
 * start to end into a temporary file of float frames, which is then read back at random positions
 * through the same reader interface. The descriptor passes from the decoding loop to the reader
 * object, which is filled first and given its length last.
 */
#include "engine/SourceReader.h"

#include "engine/FFmpegReader.h"
#include "engine/RunContext.h"
#include "engine/SourceCheck.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace larimo
{
namespace
{

// A decoded copy: interleaved 32-bit float frames in an unlinked file.
class DecodedCopy final : public juce::AudioFormatReader
{
public:
    // Takes ownership of the descriptor. The null stream passed to the base is deliberate, as the
    // samples come from the descriptor.
    DecodedCopy(int fileDescriptor, const juce::String& formatName, double rate, int channels, juce::int64 frames)
        : juce::AudioFormatReader(nullptr, formatName), fd(fileDescriptor)
    {
        sampleRate = rate;
        numChannels = (unsigned int) channels;
        lengthInSamples = frames;
        bitsPerSample = 32;
        usesFloatingPointData = true;
    }

    // The file has no name left, so this close also frees its disk space.
    ~DecodedCopy() override { ::close(fd); }

    bool readSamples(int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                     juce::int64 startSampleInFile, int numSamples) override
    {
        const auto channels = (int) numChannels;
        // The scratch buffer is shared by all calls, so two threads must not read through one copy
        // at once.
        scratch.resize((size_t) numSamples * (size_t) channels);

        auto* bytes = reinterpret_cast<char*>(scratch.data());
        const auto wanted = scratch.size() * sizeof(float);
        // In stereo, frame 100 starts at byte 100 * 2 * 4 = 800.
        const auto offset = (off_t) (startSampleInFile * channels * (juce::int64) sizeof(float));

        for (size_t done = 0; done < wanted;)
        {
            // pread takes its own offset, so the position that writing left at the end of the file
            // does not matter.
            const auto n = ::pread(fd, bytes + done, wanted - done, offset + (off_t) done);

            if (n < 0 && errno == EINTR)
                continue;

            // Zero means the file ended before the requested frames did; that fails the read like
            // an error does.
            if (n <= 0)
                return false;

            done += (size_t) n;
        }

        for (int ch = 0; ch < numDestChannels; ++ch)
        {
            if (destChannels[ch] == nullptr)
                continue;

            // The base class passes int pointers, but with usesFloatingPointData set they hold
            // floats.
            auto* dest = reinterpret_cast<float*>(destChannels[ch]) + startOffsetInDestBuffer;

            // Channels the copy does not have are silent.
            if (ch >= channels)
            {
                std::fill_n(dest, numSamples, 0.0f);
                continue;
            }

            for (int i = 0; i < numSamples; ++i)
                dest[i] = scratch[(size_t) (i * channels + ch)];
        }

        return true;
    }

private:
    int fd;
    std::vector<float> scratch;
};

// Repeats after short writes and interrupts until every byte is out; false leaves a partial block
// behind.
bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const auto n = ::write(fd, data, size);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            return false;

        data += n;
        size -= (size_t) n;
    }

    return true;
}

bool isWavOrAiff(const std::unique_ptr<juce::AudioFormatReader>& reader)
{
    return reader != nullptr && (reader->getFormatName() == "WAV file" || reader->getFormatName() == "AIFF file");
}

} // namespace

bool hasSourceExtension(const juce::File& file)
{
    // Turns a pattern list such as "*.wav;*.aif" into "wav;aif", the form hasFileExtension
    // accepts.
    return file.hasFileExtension(juce::String(kSourcePatterns).removeCharacters("*."));
}

std::unique_ptr<juce::AudioFormatReader> openSource(const juce::File& file)
{
    if (isSafeToOpen(file))
    {
        juce::AudioFormatManager formats;
        formats.registerFormat(new juce::WavAudioFormat(), false);
        formats.registerFormat(new juce::AiffAudioFormat(), false);

        std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));

        if (isWavOrAiff(reader))
        {
            // The readers take a header's length on trust; the file holds no
            // more frames than the bytes after the start of its sample data.
            const auto bytesPerFrame = (juce::int64) reader->numChannels * (juce::int64) reader->bitsPerSample / 8;

            // A stereo 16-bit frame takes 4 bytes, so 1044 bytes with data starting at 44 hold at
            // most 250 frames. An offset of -1, no data found, counts as 0.
            if (bytesPerFrame > 0)
                reader->lengthInSamples = std::min(reader->lengthInSamples,
                                                   (file.getSize() - std::max<juce::int64>(0, audioDataOffset(file))) / bytesPerFrame);

            return reader;
        }
    }

    // Also reached when the header check refused the file or no reader accepted it.
    return mayBeDecodedElsewhere(file) ? FFmpegReader::open(file) : nullptr;
}

juce::File defaultTemporaryFolder()
{
    // As other tools do: a $TMPDIR that is no writable folder is passed over.
    const auto* tmp = std::getenv("TMPDIR");
    // Creating a file in a folder needs both write and search permission.
    if (tmp != nullptr && juce::File::isAbsolutePath(tmp) && ::access(tmp, W_OK | X_OK) == 0 && juce::File(tmp).isDirectory())
        return juce::File(tmp);

    return juce::File("/tmp");
}

std::unique_ptr<juce::AudioFormatReader> decodeToTemporary(FFmpegReader& decoder, const juce::File& folder, int maxChannels,
                                                           const std::atomic<bool>& cancel,
                                                           const std::function<void(double)>& progress, juce::String& error)
{
    using namespace engine;

    // mkostemp replaces the X characters in place, so the string must be writable and afterwards
    // holds the real name for unlink.
    auto path = folder.getChildFile(".larimo-decoded-XXXXXX").getFullPathName().toStdString();
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);

    if (fd < 0)
    {
        error = errno == ENOSPC || errno == EDQUOT ? kTemporaryFailed : kTemporaryFolderUnusable + folder.getFullPathName();
        return nullptr;
    }

    // Unlinked at once: the copy lives only as long as the descriptor.
    ::unlink(path.c_str());
    // From here the copy owns the descriptor, so each early return closes it. A source with 6
    // channels and a maxChannels of 2 gives a stereo copy.
    auto copy = std::make_unique<DecodedCopy>(fd, decoder.getFormatName(), decoder.sampleRate,
                                              juce::jlimit(1, maxChannels, (int) decoder.numChannels), 0);

    const int channels = (int) copy->numChannels;
    constexpr int kBlock = 8192;
    juce::AudioBuffer<float> block(channels, kBlock);
    std::vector<float> interleaved((size_t) kBlock * (size_t) channels);
    juce::int64 frames = 0;

    for (int n, blocks = 0; (n = decoder.decodeNext(block.getArrayOfWritePointers(), channels, kBlock)) > 0; ++blocks)
    {
        if (cancel.load())
        {
            error = kCancelled;
            return nullptr;
        }

        for (int ch = 0; ch < channels; ++ch)
        {
            const auto* data = block.getReadPointer(ch);
            for (int i = 0; i < n; ++i)
                interleaved[(size_t) (i * channels + ch)] = data[i];
        }

        // Only the n decoded frames are written, as a block may be shorter than kBlock.
        if (! writeAll(fd, reinterpret_cast<const char*>(interleaved.data()), (size_t) n * (size_t) channels * sizeof(float)))
        {
            error = kTemporaryFailed;
            return nullptr;
        }

        frames += n;

        if (progress && blocks % 16 == 0)
            progress(decoder.fileFraction());
    }

    // The loop ends the same way at the end of the source and on an error; this tells them apart,
    // so a truncated copy is not returned.
    if (decoder.readFailed())
    {
        error = kReadFailed;
        return nullptr;
    }

    copy->lengthInSamples = frames;
    return copy;
}

} // namespace larimo
