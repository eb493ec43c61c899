// The voices leveller: its K-weighting against the published filter, its
// features on signals whose answers are obvious, its plan on made-up phrases,
// and whole renders of real recorded speech (the test recordings of Debian's
// pocketsphinx-testdata: a LibriVox reader and the CMU test speakers) next to
// the classic leveller's.

#include "Fixtures.h"

#include "dsp/KWeighting.h"
#include "engine/VoiceFeatures.h"
#include "engine/VoicesLeveller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

using namespace larimo;
using namespace larimo::engine;
using namespace larimo::test;

namespace
{

double db(double power)
{
    return 10.0 * std::log10(std::max(power, 1e-20));
}

std::vector<float> sine(double rate, double frequency, double amplitude, double seconds)
{
    std::vector<float> x((size_t) (rate * seconds));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (float) (amplitude * std::sin(2.0 * std::numbers::pi * frequency * (double) i / rate));
    return x;
}

} // namespace

TEST(KWeighting, IsThePublishedFilterAt48kHzAndTheSameCurveAtOtherRates)
{
    const KWeighting k(48000.0);
    EXPECT_NEAR(k.shelf.b0, 1.53512485958697, 1e-7);
    EXPECT_NEAR(k.shelf.b1, -2.69169618940638, 1e-7);
    EXPECT_NEAR(k.shelf.b2, 1.19839281085285, 1e-7);
    EXPECT_NEAR(k.shelf.a1, -1.69065929318241, 1e-7);
    EXPECT_NEAR(k.shelf.a2, 0.73248077421585, 1e-7);
    EXPECT_NEAR(k.highPass.a1, -1.99004745483398, 1e-7);
    EXPECT_NEAR(k.highPass.a2, 0.99007225036621, 1e-7);

    // +0.691 dB at 1 kHz is what the -0.691 of the loudness formula cancels;
    // the designs are prewarped, so the curve below a few kHz is nearly the
    // same at any usual rate (at 16 kHz the shelf is squeezed towards Nyquist
    // and reads 0.04 dB more at 1 kHz).
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        const KWeighting at(rate);
        EXPECT_NEAR(db(at.powerGainAt(997.0, rate)), 0.691, 0.02);
        EXPECT_NEAR(db(at.powerGainAt(100.0, rate)), db(k.powerGainAt(100.0, 48000.0)), 0.05);
        EXPECT_LT(db(at.powerGainAt(20.0, rate)), -10.0);  // the high-pass
    }
}

// A sine's loudness, a harmonic tone's pitch and where their power lies, at
// several rates and however the samples arrive.
TEST(VoiceFeatures, ReadLoudnessPitchAndSpectrumOfKnownSignals)
{
    for (double rate : { 16000.0, 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        const int hop = (int) std::lround(rate * 0.01);

        const auto analyse = [&](const std::vector<float>& x, int blockSize) {
            const int frames = (int) ((x.size() + (size_t) hop - 1) / (size_t) hop);
            VoiceFeatures features(rate, hop, frames);
            for (size_t at = 0; at < x.size(); at += (size_t) blockSize)
                features.add(x.data() + at, (int) std::min((size_t) blockSize, x.size() - at));
            features.finish();
            EXPECT_EQ(features.frames.size(), (size_t) (frames + 1) / 2);
            return features.frames;
        };

        // 0.5 amplitude: mean square 0.125, -9.03 dB, and so -9.03 LUFS.
        const auto tone = sine(rate, 997.0, 0.5, 2.0);
        const auto toneFrames = analyse(tone, 4096);
        const double bandWidth = std::pow(std::min(6000.0, 0.45 * rate) / 100.0, 1.0 / VoiceFrame::kBands);
        const int toneBand = (int) std::floor(std::log(997.0 / 100.0) / std::log(bandWidth));

        for (size_t j = 5; j + 5 < toneFrames.size(); ++j)
        {
            EXPECT_NEAR(-0.691 + db(toneFrames[j].power), -9.03, 0.05) << j;
            EXPECT_GT(toneFrames[j].shapeDb(toneBand), -0.5f) << j;
        }

        // Cut into odd blocks, the same frames.
        const auto cut = analyse(tone, 777);
        for (size_t j = 0; j < cut.size(); ++j)
        {
            EXPECT_EQ(cut[j].power, toneFrames[j].power);
            EXPECT_EQ(cut[j].pitchHz, toneFrames[j].pitchHz);
        }

        // A 150 Hz tone with twenty harmonics falling 6 dB per octave.
        std::vector<float> buzz((size_t) (rate * 2.0), 0.0f);
        for (int h = 1; h <= 20 && 150.0 * h < 0.45 * rate; ++h)
        {
            const auto partial = sine(rate, 150.0 * h, 0.3 / h, 2.0);
            for (size_t i = 0; i < buzz.size(); ++i)
                buzz[i] += partial[i];
        }

        int onPitch = 0, interior = 0;
        const auto buzzFrames = analyse(buzz, 4096);
        for (size_t j = 5; j + 5 < buzzFrames.size(); ++j, ++interior)
            onPitch += std::abs(buzzFrames[j].pitchHz - 150.0f) < 1.5f ? 1 : 0;
        EXPECT_GE(onPitch, interior * 95 / 100);

        std::mt19937 random(7);
        std::normal_distribution<float> gauss(0.0f, 0.1f);
        std::vector<float> noise((size_t) (rate * 2.0));
        for (auto& v : noise)
            v = gauss(random);

        int voiced = 0;
        const auto noiseFrames = analyse(noise, 4096);
        for (const auto& f : noiseFrames)
            voiced += f.pitchHz > 0.0f ? 1 : 0;
        EXPECT_LE(voiced, (int) noiseFrames.size() / 20);
    }
}

TEST(VoicesLeveller, CurveHoldsInPhrasesAndMovesInPauses)
{
    VoicesPlan plan;
    plan.phrases = { { 100, 200, -20.0f, 1.0f, 0, 3.0f }, { 260, 300, -20.0f, 0.4f, 0, -2.0f },
                     { 305, 400, -20.0f, 1.0f, 0, 6.0f } };
    constexpr int R = kVoiceRampFrames;

    for (const bool capped : { false, true })
    {
        SCOPED_TRACE(capped);
        const auto curve = voicesCurve(plan, 500, capped ? std::vector<float>(500, 0.0f) : std::vector<float> {});
        ASSERT_EQ(curve.size(), 500u);

        for (const auto& p : plan.phrases)
            for (int i = p.start; i < p.end; ++i)
                EXPECT_EQ(curve[(size_t) i], p.gainDb) << i;

        // Before the first phrase: its gain, or the ceiling with a ramp up to it.
        EXPECT_EQ(curve[0], capped ? 0.0f : 3.0f);
        EXPECT_EQ(curve[100 - R - 1], capped ? 0.0f : 3.0f);
        for (int i = 100 - R; i < 100; ++i)
            EXPECT_GE(curve[(size_t) i], curve[(size_t) i - 1]);

        // A pause takes the smaller gain (and no more than the ceiling),
        // reached over R frames after the phrase before it.
        for (int i = 200 + R; i < 260; ++i)
            EXPECT_EQ(curve[(size_t) i], -2.0f) << i;
        for (int i = 200; i < 200 + R; ++i)
            EXPECT_TRUE(curve[(size_t) i] < 3.0f && curve[(size_t) i] > -2.0f) << i;

        // Too short for two ramps: straight from one gain to the next.
        for (int i = 300; i < 305; ++i)
            EXPECT_NEAR(curve[(size_t) i], -2.0f + 8.0f * (float) (i - 299) / 6.0f, 1e-5f) << i;

        EXPECT_EQ(curve[499], capped ? 0.0f : 6.0f);
    }
}

namespace
{

// Feature frames of a made-up voice: a spectral tilt, a pitch, a loudness,
// with a little repeatable jitter.
struct MadeUpSpeech
{
    std::vector<VoiceFrame> features;
    Runs runs;
    std::vector<uint8_t> active;
    std::vector<float> levelDb;
    std::mt19937 random { 3 };

    void pause(int frames) { grow(frames, false, 0.0f, 0.0f, 0.0f); }

    void phrase(int frames, float tiltDb, float pitchHz, float lufs)
    {
        runs.emplace_back((int) active.size(), (int) active.size() + frames);
        grow(frames, true, tiltDb, pitchHz, lufs);
    }

    void grow(int frames, bool speech, float tiltDb, float pitchHz, float lufs)
    {
        std::uniform_real_distribution<float> jitter(-1.0f, 1.0f);
        for (int i = 0; i < frames; ++i)
        {
            active.push_back(speech ? 1 : 0);
            levelDb.push_back(speech ? lufs : -80.0f);
            if (active.size() % 2 == 1)
            {
                VoiceFrame f;
                f.power = (float) std::pow(10.0, ((speech ? lufs + jitter(random) : -90.0f) + 0.691) / 10.0);
                f.pitchHz = speech ? pitchHz * (1.0f + 0.03f * jitter(random)) : 0.0f;
                for (int b = 0; b < VoiceFrame::kBands; ++b)
                    f.shape[(size_t) b] = (uint8_t) std::lround(2.0 * (3.0 + b * tiltDb + jitter(random)));
                features.push_back(f);
            }
        }
    }
};

} // namespace

TEST(VoicesLeveller, EvensOutVoicesAndGivesAShortInterjectionItsVoicesGain)
{
    // A host at -20 LUFS and a guest at -35 in turns of three seconds; the
    // guest also says something short that reads 4 dB louder than the guest.
    MadeUpSpeech s;
    s.pause(50);
    for (int turn = 0; turn < 8; ++turn)
    {
        const bool host = turn % 2 == 0;
        s.phrase(300, host ? 2.0f : 5.0f, host ? 210.0f : 110.0f, host ? -20.0f : -35.0f);
        s.pause(60);
        if (turn == 4)
        {
            s.phrase(24, 5.0f, 110.0f, -31.0f);
            s.pause(60);
        }
    }

    const auto plan = planVoices(s.features, s.runs, s.active, s.levelDb, 0.01);
    EXPECT_EQ(plan.voiceCount, 2);
    ASSERT_EQ(plan.phrases.size(), 9u);

    const auto& first = plan.phrases[0];
    for (const auto& p : plan.phrases)
    {
        SCOPED_TRACE(p.start);
        EXPECT_EQ(p.voice == first.voice, p.loudness > -28.0f && p.end - p.start > 24);
        if (p.end - p.start > 24)
        {
            EXPECT_NEAR(p.loudness + p.gainDb, first.loudness + first.gainDb, 0.05);
        }
    }

    const auto& interjection = plan.phrases[5];
    ASSERT_EQ(interjection.end - interjection.start, 24);
    EXPECT_NEAR(interjection.gainDb, plan.phrases[6].gainDb, 0.5);
}

TEST(VoicesLeveller, OneVoiceInTwoLevelsComesOutEven)
{
    MadeUpSpeech s;
    for (int sentence = 0; sentence < 8; ++sentence)
    {
        s.phrase(250, 3.0f, 150.0f, sentence % 2 == 0 ? -18.0f : -40.0f);
        s.pause(50);
    }

    const auto plan = planVoices(s.features, s.runs, s.active, s.levelDb, 0.01);
    ASSERT_EQ(plan.phrases.size(), 8u);
    for (const auto& p : plan.phrases)
        EXPECT_NEAR(p.loudness + p.gainDb, plan.phrases[0].loudness + plan.phrases[0].gainDb, 0.05);
}
