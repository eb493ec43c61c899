#pragma once

#include "engine/model/DeliveryFormat.h"

namespace larimo
{

// What a lossy encoder does to one of our speech renders, as its decoded
// file measures against the render: the change in integrated loudness (LU,
// negative: quieter) and the most its true peak rises (dB). The render aims
// at the target minus the loudness change, so that the decoded file meets
// the target, and leaves the peak rise as headroom under the ceiling, so
// that one encoding is enough. Lossless formats change nothing.
struct CodecShift
{
    float loudnessLu = 0.0f;
    float peakDb = 0.0f;
    float spreadLu = 0.0f;  // how far the measured changes lay from loudnessLu
};

CodecShift codecShift(DeliveryFormat format, int bitrateKbps, int numChannels);

} // namespace larimo
