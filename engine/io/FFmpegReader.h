#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include "engine/io/SourceTags.h"

#include <memory>

namespace larimo
{

// Reads the first audio stream of a compressed or uncommon file (MP3, Ogg
// Vorbis/Opus, FLAC, M4A/AAC, MP4/MOV/MKV/WebM, W64, CAF, 64-bit float WAV)
// through FFmpeg's demuxers and decoders, as 32-bit float.
//
// Only the file itself is read: FFmpeg gets a private I/O context on it, a
// list of audio demuxers, and no way to open any other file or URL that a
// playlist or reference inside the file might name.
//
// Samples come out as the decoder delivers them, with the encoder delay and
// padding removed where the container declares them. `lengthInSamples` is the
// container's own claim, which may be wrong for damaged or truncated files:
// `decodeNext` tells where the stream really ends. Reading in order is cheap;
// a read elsewhere seeks (used by the preview).
class FFmpegReader final : public juce::AudioFormatReader
{
public:
    // nullptr unless the file holds an audio stream FFmpeg can decode.
    static std::unique_ptr<FFmpegReader> open(const juce::File& file);

    ~FFmpegReader() override;

    bool readSamples(int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                     juce::int64 startSampleInFile, int numSamples) override;

    // The next samples in stream order into `dest` (planar, `numDestChannels`
    // pointers, `maxSamples` each; channels beyond the stream's are cleared).
    // Returns the count, less than `maxSamples` only at the real end of the
    // stream.
    int decodeNext(float* const* dest, int numDestChannels, int maxSamples);

    // True once reading the file itself failed (as opposed to damaged audio
    // data, which ends or skips like any decoder's error concealment).
    bool readFailed() const noexcept;

    // How far through the file the demuxer has read, 0 to 1.
    double fileFraction() const noexcept;

    // The speakers of the channels as a channel mask (ChannelLayout.h); 0
    // when the file does not say.
    uint64_t channelMask() const noexcept;

    // The tags, chapters and cover of the file, from the demuxer that reads
    // it (readSourceTags without opening it again).
    SourceTags sourceTags() const;

    struct Stream;

private:
    FFmpegReader(const juce::File& file, const juce::String& formatName);

    juce::File file;
    std::unique_ptr<Stream> stream;
};

} // namespace larimo
