// An AAC encoding made in pieces on several threads and joined into one
// stream, against one encoding of the whole by ffmpeg's own aac encoder
// (the command-line tool, with the same search): decoded by ffmpeg, both
// are as long as each other to the sample (the same priming and trimming),
// and around every join the pieces' decode differs from the source no more
// than the single encoding's does there, and from the single encoding no
// more than two encodings differ away from the joins. Then the frame reader
// and the choice of the frame to join on, on frames made bit by bit.

#include "Fixtures.h"

#include "RecordedVoices.h"
#include "engine/io/AacFrames.h"
#include "engine/io/Encoder.h"
#include "engine/io/FFmpegIo.h"
#include "engine/io/OutputFile.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace larimo;
using namespace larimo::test;

namespace
{

// Sums of squares over a stretch of the source, and of the two decodes'
// differences from it and from each other.
struct Powers
{
    double source = 0.0, pieces = 0.0, single = 0.0, between = 0.0;

    void add(const Audio& src, const Audio& a, const Audio& b, juce::int64 from, juce::int64 to)
    {
        for (size_t ch = 0; ch < src.channels.size(); ++ch)
            for (auto i = (size_t) std::max<juce::int64>(0, from); i < (size_t) std::min(to, src.frames()); ++i)
            {
                const double s = src.channels[ch][i], x = a.channels[ch][i], y = b.channels[ch][i];
                source += s * s;
                pieces += (x - s) * (x - s);
                single += (y - s) * (y - s);
                between += (x - y) * (x - y);
            }
    }
};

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
    const double kNudge = std::pow(10.0, -0.1 / 20.0);
    TempDir dir;
    const struct
    {
        int rate, channels, kbps;
        const char* coder;
    } cases[] = { { 48000, 2, 128, "fast" }, { 44100, 1, 64, "twoloop" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.rate) + " Hz, " + juce::String(c.channels) + " ch, " + juce::String(c.kbps) + " kbit/s");

        // A man reading, four times over: about 100 s, three joins.
        const auto source = dir.file("voice-" + juce::String(c.rate) + ".wav");
        std::string clips;
        for (int i = 0; i < 4; ++i)
            for (const auto* clip : kReader)
                clips += std::string(" ") + clip;
        ASSERT_EQ(shell("sox" + clips + " -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " -b 24 "
                        + q(source.getFullPathName()) + " gain -3"),
                  0);

        const auto pieces = dir.file("pieces-" + juce::String(c.rate) + ".m4a");
        {
            juce::WavAudioFormat wavFormat;
            std::unique_ptr<juce::AudioFormatReader> reader(wavFormat.createReaderFor(new juce::FileInputStream(source), true));
            ASSERT_NE(reader, nullptr);
            PendingFile file;
            ASSERT_TRUE(file.create(pieces));
            FileSink sink { file.fd };
            DeliveryRequest request;
            request.format = DeliveryFormat::m4a;
            request.bitrateKbps = c.kbps;
            const std::atomic<bool> cancel { false };
            int kbps = 0;
            juce::String error;
            ASSERT_TRUE(encodeOnce(*reader, request, {}, sink, 0.0f, 0.0f, nullptr, cancel, kbps, error)) << error;
            ASSERT_TRUE(file.moveOnto(pieces));
            EXPECT_EQ(kbps, c.kbps);
        }

        // One encoding of the whole; and for how much two encodings of the
        // same samples differ, one of the source 0.1 dB quieter, decoded and
        // brought back up.
        const auto single = dir.file("single-" + juce::String(c.rate) + ".m4a");
        const auto nudged = dir.file("nudged-" + juce::String(c.rate) + ".wav");
        const auto another = dir.file("another-" + juce::String(c.rate) + ".m4a");
        const auto aac = " -c:a aac -aac_coder " + std::string(c.coder) + " -b:a " + std::to_string(c.kbps) + "k ";
        ASSERT_EQ(shell("ffmpeg -v error -y -i " + q(source.getFullPathName()) + aac + q(single.getFullPathName())), 0);
        ASSERT_EQ(shell("sox " + q(source.getFullPathName()) + " -b 24 " + q(nudged.getFullPathName()) + " vol " + std::to_string(kNudge)), 0);
        ASSERT_EQ(shell("ffmpeg -v error -y -i " + q(nudged.getFullPathName()) + aac + q(another.getFullPathName())), 0);

        // Decodes without a complaint.
        std::string complaints;
        ASSERT_EQ(shell("ffmpeg -v error -err_detect crccheck+bitstream+buffer -i " + q(pieces.getFullPathName()) + " -f null -",
                        nullptr, &complaints),
                  0);
        EXPECT_EQ(complaints, "");

        const auto src = readAudio(source);
        const auto a = decoded(dir, pieces);
        const auto b = decoded(dir, single);
        auto other = decoded(dir, another);
        for (auto& ch : other.channels)
            for (auto& x : ch)
                x = (float) (x / kNudge);
        ASSERT_EQ(a.frames(), b.frames());
        ASSERT_EQ(other.frames(), b.frames());
        ASSERT_GE(a.frames(), src.frames());
        ASSERT_EQ(a.channels.size(), src.channels.size());

        // Each join lies within 24 frames from a multiple of the piece's
        // length: a quarter of a second on either side of those.
        const auto piece = aacPieceSamples(c.rate);
        const int frame = 1024;
        const auto span = 24 * frame + (juce::int64) (0.25 * c.rate);
        const auto margin = (juce::int64) (0.25 * c.rate);
        std::vector<juce::int64> joins;
        for (auto at = piece; at + 28 * frame <= src.frames(); at += piece)
            joins.push_back(at);
        ASSERT_GE(joins.size(), 3u);

        Powers away;
        juce::int64 from = c.rate;
        for (const auto at : joins)
        {
            away.add(src, a, b, from, at - 4 * margin);
            from = at + span + 4 * margin;
        }
        away.add(src, a, b, from, src.frames() - c.rate);

        for (const auto at : joins)
        {
            SCOPED_TRACE("join at " + juce::String((double) at / c.rate, 2) + " s");
            Powers near, spread;
            near.add(src, a, b, at - margin, at + span);
            spread.add(src, other, b, at - margin, at + span);

            // Not the same bits as the single encoding here (else this tests nothing) ...
            EXPECT_GT(near.between, 0.0);
            // ... yet no farther from it than another encoding of the same samples is.
            EXPECT_LE(near.between, spread.between);
            // As far from the source as the single encoding there, within
            // 0.5 dB (away from the joins the encoder's noise lies up to
            // 1.5 dB higher or lower, as the speech goes).
            EXPECT_NEAR(db(near.pieces / near.source), db(near.single / near.source), 0.5);

            // No frame stands out: a click would, out of one or two.
            double worstPieces = 0.0, worstSingle = 0.0;
            for (auto f = at - margin; f < at + span; f += frame)
            {
                Powers one;
                one.add(src, a, b, f, f + frame);
                worstPieces = std::max(worstPieces, one.pieces);
                worstSingle = std::max(worstSingle, one.single);
            }
            EXPECT_LE(db(worstPieces), db(worstSingle) + 1.0);

            std::printf("join at %.2f s: error %.2f dB (single %.2f, away %.2f), from the single %.2f dB "
                        "(another encoding %.2f), worst frame %.2f dB (single %.2f)\n",
                        (double) at / c.rate, db(near.pieces / near.source), db(near.single / near.source),
                        db(away.pieces / away.source), db(near.between / near.source), db(spread.between / spread.source),
                        db(worstPieces), db(worstSingle));
        }
    }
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
