/*
 * Chooses the reader for a recording and, when asked, turns a decoder's stream into a plain float
 * file. openSource runs the header checks first, tries the framework's WAV and AIFF readers, and
 * falls back to FFmpeg unless the checks rule out every reader. whyUnreadable is for afterwards,
 * to explain a refusal. decodeToTemporary pumps blocks from the decoder into a TemporaryAudio,
 * whose descriptor ends up in the returned reader.
 */
#include "engine/io/SourceReader.h"

#include "engine/io/FFmpegReader.h"
#include "engine/io/Messages.h"
#include "engine/io/SourceCheck.h"
#include "engine/io/TemporaryAudio.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace larimo
{
namespace
{

bool isWavOrAiff(const std::unique_ptr<juce::AudioFormatReader>& reader)
{
    return reader != nullptr && (reader->getFormatName() == "WAV file" || reader->getFormatName() == "AIFF file");
}

} // namespace

bool hasSourceExtension(const juce::File& file)
{
    // Stripping the characters * and . turns "*.wav;*.wave" into "wav;wave", the
    // semicolon-separated list that hasFileExtension takes.
    return file.hasFileExtension(juce::String(kSourcePatterns).removeCharacters("*."));
}

// The order matters: each answer assumes that the tests above it did not apply, and the last one
// is what remains when none did.
juce::String whyUnreadable(const juce::File& file)
{
    if (file.isDirectory())
        return "it is a folder, not a recording";

    if (! file.exists())
        return "it does not exist (moved or deleted?)";

    if (::access(file.getFullPathName().toRawUTF8(), R_OK) != 0)
        return "it cannot be read (no permission)";

    if (file.getSize() == 0)
        return "it is empty";

    if (! hasSourceExtension(file))
        return juce::String("it is not a recording LARIMO reads (") + kSourceFormatsText + ")";

    return "it is damaged or not the audio its name says";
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

            // A header claiming 1000 frames of 16-bit stereo, in a 1044-byte file whose data
            // starts at 44, is cut to (1044 - 44) / 4 = 250. An unknown offset of -1 counts as 0,
            // and a frame size of 0 skips the division.
            if (bytesPerFrame > 0)
                reader->lengthInSamples = std::min(reader->lengthInSamples,
                                                   (file.getSize() - std::max<juce::int64>(0, audioDataOffset(file))) / bytesPerFrame);

            return reader;
        }
    }

    return mayBeDecodedElsewhere(file) ? FFmpegReader::open(file) : nullptr;
}

juce::File defaultTemporaryFolder()
{
    // As other tools do: a $TMPDIR that is no writable folder is passed over.
    const auto* tmp = std::getenv("TMPDIR");
    // access alone would also accept an executable file, hence the directory test.
    if (tmp != nullptr && juce::File::isAbsolutePath(tmp) && ::access(tmp, W_OK | X_OK) == 0 && juce::File(tmp).isDirectory())
        return juce::File(tmp);

    return juce::File("/tmp");
}

std::unique_ptr<juce::AudioFormatReader> decodeToTemporary(FFmpegReader& decoder, const juce::File& folder, int maxChannels,
                                                           const std::atomic<bool>& cancel,
                                                           const std::function<void(double)>& progress, juce::String& error)
{
    using namespace engine;

    const int channels = juce::jlimit(1, maxChannels, (int) decoder.numChannels);
    auto copy = TemporaryAudio::create(folder, channels, decoder.sampleRate, error);

    if (copy == nullptr)
        return nullptr;

    constexpr int kBlock = 8192;
    juce::AudioBuffer<float> block(channels, kBlock);

    // A count of 0 or less ends the loop for a finished stream and a failed one alike; readFailed
    // below tells them apart.
    for (int n, blocks = 0; (n = decoder.decodeNext(block.getArrayOfWritePointers(), channels, kBlock)) > 0; ++blocks)
    {
        if (cancel.load())
        {
            // Returning early destroys the copy, which closes its descriptor and so frees the
            // unlinked file's space.
            error = kCancelled;
            return nullptr;
        }

        if (! copy->append(block.getArrayOfReadPointers(), n))
        {
            error = kTemporaryFailed;
            return nullptr;
        }

        // Reports at blocks 0, 16, 32 and so on, which is every 131072 frames when blocks are
        // full.
        if (progress && blocks % 16 == 0)
            progress(decoder.fileFraction());
    }

    if (decoder.readFailed())
    {
        error = kReadFailed;
        return nullptr;
    }

    return copy->release(decoder.getFormatName());
}

} // namespace larimo
