#pragma once

// MPEG audio layer III frames as LAME writes them (MPEG-1, 2 and 2.5, mono
// or stereo), read as far as joining two encodings of the same samples
// needs: the header, and of the side information the back pointer into the
// bit reservoir, each granule's length and its block type.

#include <cstdint>
#include <vector>

namespace larimo
{

struct Mp3Frame
{
    int size = 0;             // the whole frame, header to the next header, bytes
    int mainDataStart = 0;    // where its main-data slot begins (after header, CRC and side information)
    int mainDataBegin = 0;    // how far back before its slot its main data begins, bytes
    int mainDataBytes = 0;    // how many bytes its granules fill (their bits, rounded up)
    int samples = 0;          // per channel: 1152, or 576 at the MPEG-2 rates
    bool longFirst = false;   // its first granule uses long blocks in every channel
    bool longLast = false;    // its last granule does

    int slot() const noexcept { return size - mainDataStart; }
};

// Reads the frame at `data` (`size` bytes available); false where it is
// not a layer III frame that fits.
bool readMp3Frame(const uint8_t* data, int size, Mp3Frame& frame);

// One frame of an encoding: its bytes, which a join may rewrite.
struct Mp3Bytes
{
    uint8_t* data = nullptr;
    int size = 0;
};

// Two encodings of the same samples that line up frame for frame (each
// started on a frame of the other's timeline): `earlier[i]` is frame
// `earlierFirst + i`, `later[i]` frame `laterFirst + i`. Finds the frame J
// in [from, to) nearest `from` where the later encoding can take over: the
// earlier's frames before J leave at the end of their main data at least
// the bytes the later's frame J reaches back into the reservoir, and (with
// `longBlocks`) the granules on both sides of the join use long blocks, so
// that their windows overlap as in one encoding. Then copies those bytes of
// the later's reservoir into the end of the earlier's frames before J (and
// clears what else was left there: the earlier's own frames from J on).
// The joined stream is the earlier's frames before J and the later's from
// J on. -1 (nothing changed) where no frame fits.
long long joinMp3(std::vector<Mp3Bytes>& earlier, long long earlierFirst, const std::vector<Mp3Bytes>& later,
                  long long laterFirst, long long from, long long to, bool longBlocks);

} // namespace larimo
