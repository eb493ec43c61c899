#pragma once

#include "engine/io/SourceTags.h"
#include "engine/model/DeliveryFormat.h"

extern "C"
{
#include <libavformat/avformat.h>
}

namespace larimo
{

// Gives a delivered file the source's tags (all but the broadcast ones),
// the tool's own, its chapters, for Ogg its cover as a picture comment, and
// a loudness tag where the format has one, from `loudnessLufs` (the
// delivered file's loudness; NaN: none): R128_TRACK_GAIN for Opus,
// REPLAYGAIN_TRACK_GAIN for MP3 and FLAC. Ogg carries the comments with the
// stream, the others with the file.
void addDeliveryTags(AVFormatContext* format, AVStream* stream, DeliveryFormat deliveryFormat, const SourceTags& tags,
                     float loudnessLufs);

} // namespace larimo
