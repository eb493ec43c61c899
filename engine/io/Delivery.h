#pragma once

#include "engine/model/DeliveryFormat.h"
#include "engine/io/SourceTags.h"

#include <atomic>
#include <functional>

namespace larimo
{

// Turns a finished WAV render into a delivery format (MP3, AAC in M4A, Opus
// in Ogg, 24-bit FLAC) through FFmpeg's encoders, with the source's tags,
// chapters and cover, and keeps its true peak under the ceiling as the
// delivered file decodes: the encoded file is decoded and measured, and
// when it reads over the ceiling it is encoded once more with the gain
// lowered by what it was over (or, when it missed a loudness target, changed
// by what it missed, as far as the ceiling allows; should it still read
// over, once more well under it). The render is made so
// that the first encoding meets both (CodecShift.h); an encoding that holds
// the ceiling is never given up for loudness.
struct DeliveryRequest
{
    DeliveryFormat format = DeliveryFormat::mp3;
    int bitrateKbps = 0;      // 0: the format's default for the channel count
    float ceilingDb = -1.0f;  // true-peak ceiling the decoded file must hold
    float renderLufs = NAN;   // the render's loudness, for the loudness tags
    // A loudness the decoded file should have (NaN: none). An encoder that
    // makes the result quieter or louder than its input is corrected for,
    // as far as the ceiling allows.
    float targetLufs = NAN;
    // What the encoder is expected to add to the loudness (LU), for the
    // first encoding's loudness tags.
    float expectedShiftLu = 0.0f;
    // The first encoding, at unity gain, is in the file already (made
    // beside the render, at `encodedKbps`): it is checked first.
    bool encodedAlready = false;
    int encodedKbps = 0;
};

struct DeliveryReport
{
    int bitrateKbps = 0;       // 0: lossless
    double sampleRate = 0.0;   // of the delivered file
    juce::int64 length = 0;    // decoded samples
    float loudnessLufs = NAN;  // measured on the decoded file
    float truePeakDb = NAN;    // the higher of both true-peak readings (TruePeakMeter)
    float gainDb = 0.0f;       // applied on the way into the encoder
    int encodings = 0;         // how many times it was encoded
};

class Delivery
{
public:
    using Progress = std::function<void(double)>;

    // Why `format` cannot hold `numChannels` channels at `sampleRate`, or empty.
    static juce::String unsupported(DeliveryFormat format, int numChannels);

    // Encodes the WAV file `wav` into the open, empty file `fd` (which it
    // rewrites on every encoding; the descriptor stays the caller's; `path`
    // opens the same file for reading). False with `error` set on a failure
    // or when `cancel` is set. `progress` runs from 0 to 1.
    static bool encode(const juce::File& wav, int fd, const juce::File& path, const SourceTags& tags,
                       const DeliveryRequest& request, const Progress& progress, const std::atomic<bool>& cancel,
                       DeliveryReport& report, juce::String& error);

    // Encodes the WAV file `wav` into `target` (through a file that only
    // takes the target's name once complete, so a failed or cancelled
    // export leaves nothing and keeps an earlier file there).
    static bool encodeTo(const juce::File& wav, const juce::File& target, const SourceTags& tags,
                         const DeliveryRequest& request, const Progress& progress, const std::atomic<bool>& cancel,
                         DeliveryReport& report, juce::String& error);

    // The largest sample rate `format` takes that is not above `sourceRate`
    // (or its lowest), `sourceRate` itself where the encoder takes it; Opus
    // is always 48 kHz.
    static int deliveredRate(DeliveryFormat format, int sourceRate);

};

} // namespace larimo
