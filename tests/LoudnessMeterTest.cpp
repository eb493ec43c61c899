#include "engine/analysis/LoudnessMeter.h"

#include "RecordedVoices.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace larimo
{
namespace
{

using Signal = std::vector<std::vector<float>>;

// Our meter fed in uneven pieces (so that they straddle its 100 ms blocks).
LoudnessMeter ourMeter(const Signal& x, double rate)
{
    LoudnessMeter meter((int) x.size(), rate);
    const int pieces[] = { 1, 4799, 37, 10000, 4096, 333 };
    std::vector<const float*> at(x.size());

    for (size_t done = 0, k = 0; done < x[0].size(); ++k)
    {
        const auto n = std::min<size_t>((size_t) pieces[k % std::size(pieces)], x[0].size() - done);
        for (size_t ch = 0; ch < x.size(); ++ch)
            at[ch] = x[ch].data() + done;
        meter.add(at.data(), (int) n);
        done += n;
    }
    return meter;
}

// Speech-like noise: syllables of pink-ish noise at a level that wanders
// over `spreadDb`, with pauses, and a quiet floor; each channel its own.
Signal talkingNoise(double rate, int channels, double seconds, double spreadDb, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> gauss;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const auto n = (size_t) (seconds * rate);
    Signal x((size_t) channels, std::vector<float>(n));

    for (int ch = 0; ch < channels; ++ch)
    {
        float low = 0.0f;
        double gain = 0.0;
        size_t nextSyllable = 0;
        for (size_t i = 0; i < n; ++i)
        {
            if (i == nextSyllable)
            {
                const bool pause = uniform(random) < 0.25;
                gain = pause ? 0.0 : std::pow(10.0, (-20.0 - spreadDb * uniform(random)) / 20.0);
                nextSyllable += (size_t) ((0.08 + 0.3 * uniform(random)) * rate);
            }
            low = 0.97f * low + 0.03f * gauss(random);
            x[(size_t) ch][i] = (float) (gain * 4.0 * low + 3e-4 * gauss(random));
        }
    }
    return x;
}

Signal tones(double rate, int channels, double seconds)
{
    const auto n = (size_t) (seconds * rate);
    Signal x((size_t) channels, std::vector<float>(n));
    for (int ch = 0; ch < channels; ++ch)
        for (size_t i = 0; i < n; ++i)
        {
            // Steps of 10 s at falling levels, each channel its own frequency.
            const double level = 0.5 * std::pow(10.0, -0.5 * (double) (i / (size_t) (10 * rate)));
            x[(size_t) ch][i] = (float) (level * std::sin(2.0 * std::numbers::pi * (60.0 + 1500.0 * ch) * (double) i / rate));
        }
    return x;
}

// The same blocks in the same 0.1 LU bins give the same figures; the sums
// differ only in rounding (1e-9 LU in the windows).
void expectSameAsReference(const Signal& x, double rate)
{
    const auto ours = ourMeter(x, rate);
    const auto reference = test::measureHistogramLoudness(x, rate);  // which our meter follows
    EXPECT_NEAR(ours.integratedLufs(), reference.integrated, 1e-6);
    EXPECT_NEAR(ours.rangeLu(), reference.range, 1e-6);
    EXPECT_NEAR(ours.windowLufs(1000), reference.lastSecond, 1e-6);
    EXPECT_NEAR(ours.windowLufs(3000), reference.lastThreeSeconds, 1e-6);
}

} // namespace

TEST(LoudnessMeter, ReadsAsTheReferenceAtEveryRateAndLayout)
{
    for (const double rate : { 8000.0, 11025.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
        for (const int channels : { 1, 2, 6 })
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels << " channels");
            const double seconds = rate > 50000.0 ? 12.0 : 25.0;
            {
                SCOPED_TRACE("talking noise");
                expectSameAsReference(talkingNoise(rate, channels, seconds, 25.0, (unsigned) rate + channels), rate);
            }
            {
                SCOPED_TRACE("tones");
                expectSameAsReference(tones(rate, channels, seconds), rate);
            }
        }
}

TEST(LoudnessMeter, ReadsRecordedSpeechAsTheReference)
{
    const test::TempDir dir;
    std::vector<float> speech;
    for (size_t k = 0; k < std::size(test::kReader); ++k)
    {
        const auto part = test::utterance(dir, test::kReader[k], -26.0 - 4.0 * (double) (k % 3));
        speech.insert(speech.end(), part.begin(), part.end());
    }
    expectSameAsReference({ speech }, test::kVoiceRate);
    expectSameAsReference({ speech, std::vector<float>(speech.rbegin(), speech.rend()) }, test::kVoiceRate);
}

// Worked by hand: a 1 kHz sine of amplitude A in both channels has a mean
// square of A^2/2 each, and the K-weighting adds +0.691 dB at 1 kHz, which the
// -0.691 of the definition takes away: L = 10 log10(2 A^2 / 2) = 20 log10(A).
// Silence reads -inf, and a programme of 20 s at one level and 20 s at a
// level 10 dB lower has a range of 10 LU (EBU Tech 3342's first case); the
// histogram of 0.1 LU bins allows 0.1.
TEST(LoudnessMeter, SineSilenceAndTwoLevels)
{
    const double rate = 48000.0;
    const auto sine = [&](double amplitude, double seconds) {
        std::vector<float> x((size_t) (seconds * rate));
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = (float) (amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * (double) i / rate));
        return x;
    };

    const auto tone = sine(0.1, 20.0);
    const auto meter = ourMeter({ tone, tone }, rate);
    EXPECT_NEAR(meter.integratedLufs(), -20.0, 0.1);
    EXPECT_NEAR(meter.windowLufs(3000), -20.0, 0.01);
    EXPECT_NEAR(meter.rangeLu(), 0.0, 0.1);

    const auto silent = ourMeter({ std::vector<float>(48000 * 5) }, rate);
    EXPECT_EQ(silent.integratedLufs(), -INFINITY);
    EXPECT_EQ(silent.windowLufs(1000), -INFINITY);
    EXPECT_EQ(silent.rangeLu(), 0.0);

    auto steps = sine(0.1, 20.0);
    const auto quieter = sine(0.1 / std::sqrt(10.0), 20.0);
    steps.insert(steps.end(), quieter.begin(), quieter.end());
    EXPECT_NEAR(ourMeter({ steps, steps }, rate).rangeLu(), 10.0, 0.1);
}

} // namespace larimo
