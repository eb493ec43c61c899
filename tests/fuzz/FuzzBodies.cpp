#include "FuzzBodies.h"

#include "engine/io/FFmpegReader.h"
#include "engine/io/SourceTags.h"
#include "engine/io/SourceReader.h"
#include "processor/PluginProcessor.h"

#include <sys/mman.h>
#include <unistd.h>

namespace larimo::fuzz
{
namespace
{

constexpr int kBlock = 4096;
constexpr juce::int64 kMaxSamples = 1 << 20;

// The bytes as a file that exists only in memory.
class MemoryFile
{
public:
    MemoryFile(const uint8_t* data, size_t size) : fd(::memfd_create("larimo-fuzz", MFD_CLOEXEC))
    {
        for (size_t done = 0; fd >= 0 && done < size;)
        {
            const auto n = ::write(fd, data + done, size - done);
            if (n <= 0)
                break;
            done += (size_t) n;
        }
    }

    ~MemoryFile()
    {
        if (fd >= 0)
            ::close(fd);
    }

    juce::File file() const { return juce::File("/proc/self/fd/" + juce::String(fd)); }

private:
    int fd;
};

} // namespace

void readSource(const uint8_t* data, size_t size)
{
    const MemoryFile memory(data, size);

    // What a result takes over from its source: tags, chapters, a cover.
    const auto tags = readSourceTags(memory.file());
    juce::ignoreUnused(tags.wavMetadata());

    auto reader = openSource(memory.file());

    if (reader == nullptr || reader->numChannels == 0 || reader->numChannels > 64)
        return;

    const int channels = (int) reader->numChannels;
    juce::AudioBuffer<float> buffer(channels, kBlock);

    if (auto* decoder = dynamic_cast<FFmpegReader*>(reader.get()))
    {
        for (juce::int64 done = 0; done < kMaxSamples;)
        {
            const auto n = decoder->decodeNext(buffer.getArrayOfWritePointers(), channels, kBlock);
            if (n < kBlock)
                break;
            done += n;
        }

        decoder->read(&buffer, 0, kBlock, reader->lengthInSamples / 2, true, true);
        return;
    }

    const auto length = std::min(reader->lengthInSamples, kMaxSamples);

    for (juce::int64 at = 0; at < length; at += kBlock)
        reader->read(&buffer, 0, (int) std::min<juce::int64>(kBlock, length - at), at, true, true);
}

void loadState(const uint8_t* data, size_t size)
{
    // Kept for the whole process: torn down among the static destructors,
    // JUCE would reach for its own statics after they are gone.
    static auto* juceInit = new juce::ScopedJuceInitialiser_GUI();
    static auto* processor = new LarimoAudioProcessor();
    juce::ignoreUnused(juceInit);
    processor->setStateInformation(data, (int) size);
}

} // namespace larimo::fuzz
