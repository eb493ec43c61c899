#include "engine/io/CodecShift.h"

namespace larimo
{

// Measured with `larimo_bench codecs` (FFmpeg 5.1 with LAME 3.100 and libopus
// 1.3.1 as Debian 12 has them) on renders of four recordings: a LibriVox
// reader at 44.1 kHz stereo and 48 kHz mono, a woman's voice and a
// synthetic show at 48 kHz stereo, each rendered with the podcast preset's
// settings and encoded once at unity gain.
//
//   decoded loudness minus the render's (LU), over the four:
//     MP3  64-160 kbit/s  -0.40 to -0.45    192  -0.26 to -0.27    256, 320  0.00
//     AAC  64 (two-loop search) -0.04 to +0.04, 96-192 (fast search) -0.03 to 0.00
//     Opus 32  -0.05 to -0.37    48  -0.02 to -0.28    64, 96  -0.01 to +0.02
//   the most the true peak rose (dB):
//     MP3  +0.21 (96)    AAC +1.57 (64), +0.16 (96-192)    Opus +0.60 (32), +0.48 (48)
//
// The loudness change is the middle of what was measured, the spread how far
// the measurements lay from it; the peak rise rounds the largest up.
CodecShift codecShift(DeliveryFormat format, int bitrateKbps, int numChannels)
{
    const auto kbps = deliveryBitrateKbps(format, bitrateKbps, numChannels);

    switch (format)
    {
        case DeliveryFormat::mp3: return { kbps <= 160 ? -0.43f : kbps <= 224 ? -0.27f : 0.0f, 0.5f, 0.03f };
        case DeliveryFormat::m4a:
            return kbps < 96 ? CodecShift { 0.0f, 1.6f, 0.04f } : CodecShift { kbps <= 128 ? -0.015f : 0.0f, 0.7f, 0.02f };
        case DeliveryFormat::opus:
            return { kbps <= 40 ? -0.22f : kbps <= 56 ? -0.15f : 0.0f, 1.0f, kbps <= 40 ? 0.16f : kbps <= 56 ? 0.13f : 0.02f };
        case DeliveryFormat::flac:
        case DeliveryFormat::wav: break;
    }

    return {};
}

} // namespace larimo
