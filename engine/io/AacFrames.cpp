/*
 * Parses just enough of an AAC frame to learn the window sequence and shape of its first channel
 * element, and uses that to choose where one encoding can hand over to another. The join search
 * parses up to three frames per candidate, and the parser takes its fields from a bit reader. That
 * reader remembers running past the end, so several fields are read in a row and checked once
 * afterwards.
 */
#include "engine/io/AacFrames.h"

#include <cstddef>

namespace larimo
{
namespace
{

// Bits read from the front of a byte string of `size` bytes; reading past
// its end sets `over`.
class Bits
{
public:
    Bits(const uint8_t* d, int size) : data(d), total(size * 8) {}

    int read(int n)
    {
        int v = 0;
        for (int i = 0; i < n; ++i, ++at)
        {
            if (at >= total)
            {
                over = true;
                return 0;
            }
            v = (v << 1) | ((data[at >> 3] >> (7 - (at & 7))) & 1);
        }
        return v;
    }

    void skip(int n) { at += n; over = over || at > total; }
    void align() { at = (at + 7) & ~7; }

    bool over = false;

private:
    const uint8_t* data;
    int total;
    int at = 0;
};

// The syntactic elements of a raw data block.
enum Element
{
    single = 0,
    pair = 1,
    coupling = 2,
    lowFrequency = 3,
    dataStream = 4,
    programConfig = 5,
    fill = 6,
    end = 7
};

} // namespace

bool readAacWindow(const uint8_t* data, int size, AacWindow& window)
{
    if (data == nullptr || size <= 0)
        return false;

    Bits bits(data, size);

    for (;;)
    {
        // A read past the end gives 0, which is also the code of a single channel, so the flag is
        // tested before the element is used.
        const int element = bits.read(3);
        if (bits.over)
            return false;

        if (element == fill)
        {
            int count = bits.read(4);
            // 15 is an escape: a next byte of 10 makes 15 + 10 - 1 = 24 bytes.
            if (count == 15)
                count += bits.read(8) - 1;
            bits.skip(8 * count);
        }
        else if (element == dataStream)
        {
            bits.skip(4);  // element_instance_tag
            const bool aligned = bits.read(1) != 0;
            int count = bits.read(8);
            // Unlike in a fill element, nothing is subtracted: 255 and then 3 make 258 bytes.
            if (count == 255)
                count += bits.read(8);
            if (aligned)
                bits.align();
            bits.skip(8 * count);
        }
        else if (element == single || element == pair)
        {
            bits.skip(4);  // element_instance_tag
            if (element == pair && bits.read(1) == 0)
                return false;  // common_window: without it each channel has its own, after the first's data
            // A pair's shared window comes before either channel's gain, so only a single channel
            // has these bits here.
            if (element == single)
                bits.skip(8);  // global_gain
            bits.skip(1);      // ics_reserved_bit
            window.sequence = bits.read(2);
            window.shape = bits.read(1);
            // On a truncated frame `window` may already be overwritten, so it counts only when
            // this returns true.
            return ! bits.over;
        }
        else
            return false;

        if (bits.over)
            return false;
    }
}

long long joinAac(const std::vector<AacBytes>& earlier, long long earlierFirst, const std::vector<AacBytes>& later,
                  long long laterFirst, long long from, long long to)
{
    const auto windowOf = [](const std::vector<AacBytes>& frames, long long i, AacWindow& w) {
        return i >= 0 && i < (long long) frames.size() && readAacWindow(frames[(size_t) i].data, frames[(size_t) i].size, w);
    };

    for (long long join = from; join < to; ++join)
    {
        const auto a = join - earlierFirst;  // the earlier's frames before the join: [0, a)
        const auto b = join - laterFirst;    // the later's frame at the join

        AacWindow last, before, first;
        // With 100 earlier frames from 0 and later ones from 90, joins 91 to 100 pass the range
        // checks: 90 has no later frame before it.
        if (a < 1 || a > (long long) earlier.size() || ! windowOf(earlier, a - 1, last) || ! windowOf(later, b - 1, before)
            || ! windowOf(later, b, first))
            continue;

        if (last.onlyLong() && before.onlyLong() && first.onlyLong() && last.shape == before.shape)
            return join;
    }

    return -1;
}

} // namespace larimo
