#pragma once

#include "engine/io/Delivery.h"
#include "engine/io/FFmpegIo.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>

namespace larimo
{

// The largest sample rate the encoder of `format` takes that is not above
// `sourceRate` (or its lowest), `sourceRate` itself where it takes it.
int encoderRate(DeliveryFormat format, int sourceRate);

// The samples each piece of an MP3 encoding at `sampleRate` covers (the
// last may be longer): the joins fall on the frames that begin from each
// multiple of it, or within 24 frames after.
juce::int64 mp3PieceSamples(int sampleRate);

// The same for AAC: the joins fall on the 1024-sample frames that begin
// from each multiple of it, or within 24 frames after.
juce::int64 aacPieceSamples(int sampleRate);

// The samples an encoding is made of, at the render's rate, readable out of
// order and from several threads at once (the MP3 and AAC encodings read
// pieces of them on several threads).
class EncoderSource
{
public:
    virtual ~EncoderSource() = default;

    // Waits until the first `frames` frames are there or it is known that
    // no more will come: how many of them there are (at most `frames`);
    // -1 when the encoding should stop (cancelled).
    virtual juce::int64 reach(juce::int64 frames) = 0;

    // Reads `n` frames from `start`, all of them there (reach() said so),
    // into `channels`. False on a failure.
    virtual bool read(juce::int64 start, int n, float* const* channels) = 0;
};

// One encoding into the file behind a sink through FFmpeg's encoder and
// muxer for `request.format`, fed block by block: open() writes the header
// (with the source's tags, chapters and cover; `codecShiftLu`: what the
// encoder is expected to add to the loudness, for the loudness tags), add()
// takes samples at the render's rate (their gain changed by `gainDb`,
// resampled where the encoder needs it), finish() writes the last frames and
// the trailer. Each is false with `error` set on a failure. It keeps its own
// copies of the request and the tags.
class Encoder
{
public:
    Encoder(const DeliveryRequest& request, const SourceTags& tags, FileSink& sink, float codecShiftLu);
    ~Encoder();

    bool open(int numChannels, int sampleRate, float gainDb, juce::String& error);
    bool add(const float* const* channels, int numSamples, juce::String& error);
    bool finish(juce::String& error);

    // The whole encoding of `source` after open(), add() and finish() in
    // one: MP3 and AAC at the render's rate are encoded in pieces on several
    // threads (as many as the machine has cores, at most six while the source
    // still grows) and joined into one stream (the same bytes on any machine);
    // other formats in order on this thread. `expectedLength`: the frames
    // there will be, 0 for a source that grows as it is encoded (a render
    // being written); `progress` (may be empty) runs from 0 to 1 over them,
    // on this thread.
    bool encode(EncoderSource& source, juce::int64 expectedLength, const std::function<void(double)>& progress,
                juce::String& error);

    // The bit rate the encoder settled on (it may lower one its format cannot
    // carry at this rate), kbit/s; 0 for FLAC.
    int bitrateKbps() const noexcept;

private:
    class Encoding;
    std::unique_ptr<Encoding> encoding;
};

// Encodes the WAV render `wav` once into the file behind `sink` through
// FFmpeg's encoder and muxer for `request.format`: its gain changed by
// `gainDb` on the way in, resampled where the encoder needs it, with the
// source's tags, chapters and cover (`codecShiftLu`: what an earlier
// encoding added to the loudness, for the loudness tags). Sets `bitrateKbps`
// to the rate the encoder settled on (0 for FLAC). False with `error` set on
// a failure or when `cancel` is set. `progress` runs from 0 to 1.
bool encodeOnce(juce::AudioFormatReader& wav, const DeliveryRequest& request, const SourceTags& tags, FileSink& sink,
                float codecShiftLu, float gainDb, const Delivery::Progress& progress, const std::atomic<bool>& cancel,
                int& bitrateKbps, juce::String& error);

} // namespace larimo
