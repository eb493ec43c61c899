// AAC encoded in pieces and joined into one stream (JoinTestSupport.h),
// against ffmpeg's own aac encoder with the same search: decoded, both are
// as long as each other to the sample (the same priming and trimming). The
// pieces' error near a join is not held to theirs away from the joins: the
// single encoding's own noise there lies up to 1.5 dB higher or lower, as
// the speech goes. Then the frame reader and the choice of the frame to join
// on, on frames made bit by bit.

#include "JoinTestSupport.h"

#include "engine/io/AacFrames.h"

using namespace larimo;
using namespace larimo::test;

namespace
{

// A frame made bit by bit: fields of `bits` bits each, then zeros to a byte.
std::vector<uint8_t> frameOf(std::initializer_list<std::pair<int, int>> fields)
{
    std::vector<uint8_t> bytes;
    int at = 0;
    for (const auto& [value, bits] : fields)
        for (int i = bits - 1; i >= 0; --i, ++at)
        {
            if (at % 8 == 0)
                bytes.push_back(0);
            bytes.back() |= (uint8_t) (((value >> i) & 1) << (7 - at % 8));
        }
    return bytes;
}

// A single channel's frame with the given window: the element, its tag, the
// global gain, the reserved bit, the window sequence and shape.
std::vector<uint8_t> singleChannel(int sequence, int shape)
{
    return frameOf({ { 0, 3 }, { 0, 4 }, { 100, 8 }, { 0, 1 }, { sequence, 2 }, { shape, 1 }, { 7, 3 } });
}

} // namespace

TEST(AacJoin, PiecesJoinWithoutAClickAndKeepTheLength)
{
    const JoinFormat aac { DeliveryFormat::m4a, "m4a", 1024, aacPieceSamples, false, false };
    for (const auto& c : { JoinCase { 48000, 2, 128, "-c:a aac -aac_coder fast" }, JoinCase { 44100, 1, 64, "-c:a aac -aac_coder twoloop" } })
        checkPiecesJoin(aac, c);
}

TEST(AacJoin, ReadsTheWindowPastFillAndOfAChannelPair)
{
    AacWindow w;
    const auto mono = singleChannel(2, 0);
    ASSERT_TRUE(readAacWindow(mono.data(), (int) mono.size(), w));
    EXPECT_EQ(w.sequence, 2);
    EXPECT_EQ(w.shape, 0);

    // A fill element of two bytes, then a pair sharing a long window of the
    // Kaiser-Bessel shape.
    const auto filled = frameOf({ { 6, 3 }, { 2, 4 }, { 0xab, 8 }, { 0xcd, 8 }, { 1, 3 }, { 0, 4 }, { 1, 1 }, { 0, 1 },
                                  { 0, 2 }, { 1, 1 }, { 7, 3 } });
    ASSERT_TRUE(readAacWindow(filled.data(), (int) filled.size(), w));
    EXPECT_TRUE(w.onlyLong());
    EXPECT_EQ(w.shape, 1);

    // A pair with a window for each channel is not read.
    const auto separate = frameOf({ { 1, 3 }, { 0, 4 }, { 0, 1 }, { 100, 8 }, { 0, 1 }, { 0, 2 }, { 1, 1 } });
    EXPECT_FALSE(readAacWindow(separate.data(), (int) separate.size(), w));
}

TEST(AacJoin, JoinsWhereBothSidesUseLongWindowsAlike)
{
    // Frames 10 to 15 of two encodings; the earlier's frame 12 and the
    // later's 13 use short windows, the later's 11 another shape.
    std::vector<std::vector<uint8_t>> earlierFrames, laterFrames;
    for (int f = 10; f < 16; ++f)
    {
        earlierFrames.push_back(singleChannel(f == 12 ? 2 : 0, 1));
        laterFrames.push_back(f == 11 ? singleChannel(0, 0) : singleChannel(f == 13 ? 2 : 0, 1));
    }
    std::vector<AacBytes> earlier, later;
    for (const auto& f : earlierFrames)
        earlier.push_back({ f.data(), (int) f.size() });
    for (const auto& f : laterFrames)
        later.push_back({ f.data(), (int) f.size() });

    // 11 fits; at 12 the two frames 11 differ in shape, at 13 the earlier's
    // 12 is short, at 13 and 14 the later's 13; 15 fits.
    EXPECT_EQ(joinAac(earlier, 10, later, 10, 11, 16), 11);
    EXPECT_EQ(joinAac(earlier, 10, later, 10, 12, 16), 15);
    EXPECT_EQ(joinAac(earlier, 10, later, 10, 12, 15), -1);
}
