// MP3 encoded in pieces and joined into one stream (JoinTestSupport.h),
// against ffmpeg's own libmp3lame: decoded, both are as long as the source
// to the sample (the same encoder delay and padding), and the pieces' error
// near a join is also as it is away from the joins.

#include "JoinTestSupport.h"

using namespace larimo;
using namespace larimo::test;

TEST(Mp3Join, PiecesJoinWithoutAClickAndKeepTheLength)
{
    const JoinFormat mp3 { DeliveryFormat::mp3, "mp3", 1152, mp3PieceSamples, true, true };
    for (const auto& c : { JoinCase { 44100, 2, 128, "-c:a libmp3lame" }, JoinCase { 48000, 1, 64, "-c:a libmp3lame" } })
        checkPiecesJoin(mp3, c);
}
