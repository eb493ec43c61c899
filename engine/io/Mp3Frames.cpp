#include "engine/io/Mp3Frames.h"

#include <cstddef>

namespace larimo
{
namespace
{

// Bits read from the front of a byte string.
class Bits
{
public:
    explicit Bits(const uint8_t* d) : data(d) {}

    int read(int n)
    {
        int v = 0;
        for (int i = 0; i < n; ++i, ++at)
            v = (v << 1) | ((data[at >> 3] >> (7 - (at & 7))) & 1);
        return v;
    }

    void skip(int n) { at += n; }

private:
    const uint8_t* data;
    int at = 0;
};

// kbit/s by the header's index: MPEG-1 layer III, and the MPEG-2 and 2.5 rates.
constexpr int kMpeg1Kbps[] = { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 };
constexpr int kLowKbps[] = { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 };
constexpr int kMpeg1Rates[] = { 44100, 48000, 32000 };

} // namespace

bool readMp3Frame(const uint8_t* data, int size, Mp3Frame& frame)
{
    if (size < 4 || data[0] != 0xff || (data[1] & 0xe0) != 0xe0)
        return false;

    const int version = (data[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int layer = (data[1] >> 1) & 3;    // 1: layer III
    const bool crc = (data[1] & 1) == 0;
    const int rateIndex = (data[2] >> 2) & 3;
    const int kbpsIndex = data[2] >> 4;
    const bool padded = (data[2] & 2) != 0;
    const int channels = (data[3] >> 6) == 3 ? 1 : 2;

    if (version == 1 || layer != 1 || rateIndex == 3 || kbpsIndex == 0 || kbpsIndex == 15)
        return false;

    const bool mpeg1 = version == 3;
    const int rate = kMpeg1Rates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const int kbps = (mpeg1 ? kMpeg1Kbps : kLowKbps)[kbpsIndex];
    frame.samples = mpeg1 ? 1152 : 576;
    frame.size = frame.samples / 8 * kbps * 1000 / rate + (padded ? 1 : 0);

    const int sideInfo = mpeg1 ? (channels == 1 ? 17 : 32) : (channels == 1 ? 9 : 17);
    frame.mainDataStart = 4 + (crc ? 2 : 0) + sideInfo;

    if (frame.size > size || frame.mainDataStart > frame.size)
        return false;

    Bits bits(data + 4 + (crc ? 2 : 0));
    frame.mainDataBegin = bits.read(mpeg1 ? 9 : 8);
    bits.skip(mpeg1 ? (channels == 1 ? 5 : 3) + 4 * channels : channels);  // private bits, scfsi

    const int granules = mpeg1 ? 2 : 1;
    int mainBits = 0;
    frame.longFirst = frame.longLast = true;

    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch)
        {
            mainBits += bits.read(12);            // part2_3_length
            bits.skip(9 + 8 + (mpeg1 ? 4 : 9));   // big_values, global_gain, scalefac_compress
            const bool switched = bits.read(1) != 0;
            bits.skip(22 + (mpeg1 ? 3 : 2));      // tables and regions or block type and gains; flags
            if (switched && gr == 0)
                frame.longFirst = false;
            if (switched && gr == granules - 1)
                frame.longLast = false;
        }

    frame.mainDataBytes = (mainBits + 7) / 8;
    return true;
}

long long joinMp3(std::vector<Mp3Bytes>& earlier, long long earlierFirst, const std::vector<Mp3Bytes>& later,
                  long long laterFirst, long long from, long long to, bool longBlocks)
{
    const auto frameOf = [](const Mp3Bytes& b, Mp3Frame& f) { return b.data != nullptr && readMp3Frame(b.data, b.size, f); };

    // The bytes of the main-data slots of `frames[0 .. end)`, counted back
    // from the end of the last: how many there are, up to `wanted`.
    const auto slotBytes = [&](const std::vector<Mp3Bytes>& frames, long long end, int wanted) {
        int total = 0;
        for (long long i = end - 1; i >= 0 && total < wanted; --i)
        {
            Mp3Frame f;
            if (! frameOf(frames[(size_t) i], f))
                return total;
            total += f.slot();
        }
        return total;
    };

    // Visits the slot bytes before the end of `frames[0 .. end)` back to
    // front: visit(1) is the last byte, visit(n) the n-th from the end.
    const auto back = [&](const std::vector<Mp3Bytes>& frames, long long end, int count, auto&& visit) {
        int n = 1;
        for (long long i = end - 1; i >= 0 && n <= count; --i)
        {
            Mp3Frame f;
            frameOf(frames[(size_t) i], f);
            for (int at = frames[(size_t) i].size - 1; at >= f.mainDataStart && n <= count; --at, ++n)
                visit(frames[(size_t) i].data + at, n);
        }
    };

    for (long long join = from; join < to; ++join)
    {
        const auto a = join - earlierFirst;  // the earlier's frames before the join: [0, a)
        const auto b = join - laterFirst;    // the later's frame at the join

        if (a < 1 || a > (long long) earlier.size() || b < 0 || b >= (long long) later.size())
            continue;

        Mp3Frame last, first;
        if (! frameOf(earlier[(size_t) (a - 1)], last) || ! frameOf(later[(size_t) b], first))
            continue;

        // What the earlier's last frame before the join leaves unused at its
        // end (its data may begin, and end, in earlier slots).
        const int room = last.slot() + last.mainDataBegin - last.mainDataBytes;
        const int reach = first.mainDataBegin;

        if (room < reach || (longBlocks && ! (last.longLast && first.longFirst)))
            continue;
        if (slotBytes(earlier, a, room) < room || slotBytes(later, b, reach) < reach)
            continue;

        // The later's reservoir, back to front, into the end of the earlier's slots.
        std::vector<uint8_t> reservoir((size_t) reach);
        back(later, b, reach, [&](const uint8_t* p, int n) { reservoir[(size_t) (n - 1)] = *p; });
        back(earlier, a, room, [&](uint8_t* p, int n) { *p = n <= reach ? reservoir[(size_t) (n - 1)] : 0; });
        return join;
    }

    return -1;
}

} // namespace larimo
