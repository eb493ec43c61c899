#pragma once

// The null test of an encoding made in pieces on several threads and joined
// into one stream, against one encoding of the whole by ffmpeg's own encoder
// (the command-line tool): decoded by ffmpeg, the two are as long as each
// other (and, where the format says so, as the source) to the sample, and
// around every join the pieces' decode differs from the source no more than
// the single encoding's does there, and from the single encoding no more
// than two encodings differ away from the joins.

#include "Fixtures.h"

#include "RecordedVoices.h"
#include "engine/io/Encoder.h"
#include "engine/io/FFmpegIo.h"
#include "engine/io/OutputFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace larimo::test
{

// Sums of squares over a stretch of the source, and of the two decodes'
// differences from it and from each other.
struct JoinPowers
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

struct JoinCase
{
    int rate, channels, kbps;
    std::string ffmpegCodec;  // the single encoding's codec options for ffmpeg, without the bit rate
};

// How a format is encoded in pieces and how its decode is judged.
struct JoinFormat
{
    DeliveryFormat format;
    const char* extension;
    int frame;                                 // samples per coded frame
    std::function<juce::int64(int rate)> pieceSamples;
    bool decodesToSourceLength;                // else to the single encoding's length, at least the source's
    bool errorAsAwayFromJoins;                 // the pieces' error near a join within 1 dB of theirs away from joins
};

inline void checkPiecesJoin(const JoinFormat& f, const JoinCase& c)
{
    SCOPED_TRACE(juce::String(c.rate) + " Hz, " + juce::String(c.channels) + " ch, " + juce::String(c.kbps) + " kbit/s");
    const double kNudge = std::pow(10.0, -0.1 / 20.0);
    TempDir dir;
    const auto ext = juce::String(".") + f.extension;

    // A man reading, four times over: about 100 s, three joins.
    const auto source = dir.file("voice-" + juce::String(c.rate) + ".wav");
    std::string clips;
    for (int i = 0; i < 4; ++i)
        for (const auto* clip : kReader)
            clips += std::string(" ") + clip;
    ASSERT_EQ(shell("sox" + clips + " -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " -b 24 "
                    + q(source.getFullPathName()) + " gain -3"),
              0);

    const auto pieces = dir.file("pieces-" + juce::String(c.rate) + ext);
    {
        juce::WavAudioFormat wavFormat;
        std::unique_ptr<juce::AudioFormatReader> reader(wavFormat.createReaderFor(new juce::FileInputStream(source), true));
        ASSERT_NE(reader, nullptr);
        PendingFile file;
        ASSERT_TRUE(file.create(pieces));
        FileSink sink { file.fd };
        DeliveryRequest request;
        request.format = f.format;
        request.bitrateKbps = c.kbps;
        const std::atomic<bool> cancel { false };
        int kbps = 0;
        juce::String error;
        ASSERT_TRUE(encodeOnce(*reader, request, {}, sink, 0.0f, 0.0f, nullptr, cancel, kbps, error)) << error;
        ASSERT_TRUE(file.moveOnto(pieces));
        EXPECT_EQ(kbps, c.kbps);
    }

    // One encoding of the whole; and for how far two encodings of the same
    // samples lie apart, one of the source 0.1 dB quieter (which sends the
    // encoder's choices another way in every frame), decoded and brought
    // back up.
    const auto single = dir.file("single-" + juce::String(c.rate) + ext);
    const auto nudged = dir.file("nudged-" + juce::String(c.rate) + ".wav");
    const auto another = dir.file("another-" + juce::String(c.rate) + ext);
    const auto codec = " " + c.ffmpegCodec + " -b:a " + std::to_string(c.kbps) + "k ";
    ASSERT_EQ(shell("ffmpeg -v error -y -i " + q(source.getFullPathName()) + codec + q(single.getFullPathName())), 0);
    ASSERT_EQ(shell("sox " + q(source.getFullPathName()) + " -b 24 " + q(nudged.getFullPathName()) + " vol " + std::to_string(kNudge)), 0);
    ASSERT_EQ(shell("ffmpeg -v error -y -i " + q(nudged.getFullPathName()) + codec + q(another.getFullPathName())), 0);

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
    if (f.decodesToSourceLength)
    {
        ASSERT_EQ(a.frames(), src.frames());
    }
    else
    {
        ASSERT_GE(a.frames(), src.frames());
    }
    ASSERT_EQ(a.channels.size(), src.channels.size());

    // Each join lies within 24 frames from a multiple of the piece's
    // length: a quarter of a second on either side of those.
    const auto piece = f.pieceSamples(c.rate);
    const int frame = f.frame;
    const auto span = 24 * frame + (juce::int64) (0.25 * c.rate);
    const auto margin = (juce::int64) (0.25 * c.rate);
    std::vector<juce::int64> joins;
    for (auto at = piece; at + 28 * frame <= src.frames(); at += piece)
        joins.push_back(at);
    ASSERT_GE(joins.size(), 3u);

    JoinPowers away;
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
        JoinPowers near, spread;
        near.add(src, a, b, at - margin, at + span);
        spread.add(src, other, b, at - margin, at + span);

        // Not the same bits as the single encoding here (else this tests nothing) ...
        EXPECT_GT(near.between, 0.0);
        // ... yet no farther from it than another encoding of the same samples is.
        EXPECT_LE(near.between, spread.between);
        // As far from the source as the single encoding there (within 0.5 dB).
        EXPECT_NEAR(db(near.pieces / near.source), db(near.single / near.source), 0.5);
        if (f.errorAsAwayFromJoins)
        {
            EXPECT_NEAR(db(near.pieces / near.source), db(away.pieces / away.source), 1.0);
        }

        // No frame stands out: a click would, out of one or two.
        double worstPieces = 0.0, worstSingle = 0.0;
        for (auto start = at - margin; start < at + span; start += frame)
        {
            JoinPowers one;
            one.add(src, a, b, start, start + frame);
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

} // namespace larimo::test
