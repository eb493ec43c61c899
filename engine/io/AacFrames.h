#pragma once

// AAC-LC frames as FFmpeg's encoder writes them (one raw_data_block a
// packet, mono or stereo), read as far as joining two encodings of the same
// samples needs: the window sequence and shape of the channel element.

#include <cstdint>
#include <vector>

namespace larimo
{

struct AacWindow
{
    int sequence = 0;  // 0 only long, 1 long start, 2 eight short, 3 long stop
    int shape = 0;     // 0 sine, 1 Kaiser-Bessel derived

    bool onlyLong() const noexcept { return sequence == 0; }
};

// Reads the window of the frame at `data` (`size` bytes): that of its one
// channel element (a single channel, or a channel pair sharing one window),
// after any fill and data elements before it. False where the frame holds
// no such element (a pair with a window each, several elements).
bool readAacWindow(const uint8_t* data, int size, AacWindow& window);

// One frame of an encoding.
struct AacBytes
{
    const uint8_t* data = nullptr;
    int size = 0;
};

// Two encodings of the same samples that line up frame for frame (each
// started on a frame of the other's timeline): `earlier[i]` is frame
// `earlierFirst + i`, `later[i]` frame `laterFirst + i`. Finds the frame J
// in [from, to) nearest `from` where the later encoding can take over: the
// earlier's frame J - 1 and the later's frames J - 1 and J use long windows
// only, the two frames J - 1 of the same shape, so that the decoder overlaps
// the earlier's J - 1 with the later's J through the windows the later
// encoder used on both. The joined stream is the earlier's frames before J
// and the later's from J on (AAC frames do not reach into each other's
// bytes). -1 where no frame fits.
long long joinAac(const std::vector<AacBytes>& earlier, long long earlierFirst, const std::vector<AacBytes>& later,
                  long long laterFirst, long long from, long long to);

} // namespace larimo
