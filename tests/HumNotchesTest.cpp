// The hum notches against their response worked out by hand: a notch at every
// harmonic asked for and none beyond, unity midway between them, -3 dB at
// half the notch width from a notch, and the notches following a drifting
// fundamental.

#include "dsp/HumNotches.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace
{

constexpr double kRate = 48000.0;

// The level (dB) of a sine at `hz` after the notches, measured over the last
// second of `seconds` (the notches take a fraction of a second to settle).
double gainDb(larimo::HumNotches& notches, double hz, double seconds = 3.0, double driftHzPerSecond = 0.0)
{
    notches.prepare(kRate, 1);
    const auto n = (int) (seconds * kRate);
    std::vector<float> x((size_t) n);
    double phase = 0.0;
    for (int i = 0; i < n; ++i)
    {
        x[(size_t) i] = (float) std::sin(phase);
        phase += 2.0 * std::numbers::pi * (hz + driftHzPerSecond * i / kRate) / kRate;
    }

    for (int at = 0; at < n; at += 1000)
    {
        float* block[] = { x.data() + at };
        notches.process(block, 1, std::min(1000, n - at));
    }

    double power = 0.0;
    for (int i = n - (int) kRate; i < n; ++i)
        power += (double) x[(size_t) i] * x[(size_t) i];
    return 10.0 * std::log10(power / kRate / 0.5);
}

} // namespace

TEST(HumNotches, NotchesAtTheHarmonicsAndUnityBetween)
{
    larimo::HumNotches notches;
    notches.fundamentalAt = [](long long) { return 50.0; };
    notches.notchWidthHz = 1.0;
    notches.highestHarmonic = 60;

    for (int k : { 1, 2, 3, 7, 20, 60 })
    {
        SCOPED_TRACE(k);
        EXPECT_LT(gainDb(notches, 50.0 * k), -40.0);
    }

    // Midway between notches the gain is (1 + r) / 2 * 2 / (1 + r) = 1.
    for (double hz : { 75.0, 125.0, 1025.0, 4975.0 })
    {
        SCOPED_TRACE(hz);
        EXPECT_NEAR(gainDb(notches, hz), 0.0, 0.05);
    }

    // Half the notch width from a notch: -3 dB, the width's definition.
    EXPECT_NEAR(gainDb(notches, 100.5), -3.01, 0.3);
    EXPECT_NEAR(gainDb(notches, 99.5), -3.01, 0.3);
    // A voice's fundamental 5 Hz from a harmonic passes: |H|^2 = 1 / (1 + (B/2 / df)^2) gives -0.04 dB.
    EXPECT_NEAR(gainDb(notches, 105.0), -0.04, 0.05);

    // Beyond the highest harmonic asked for there is no notch.
    notches.highestHarmonic = 6;
    EXPECT_NEAR(gainDb(notches, 500.0), 0.0, 0.05);
    EXPECT_LT(gainDb(notches, 300.0), -40.0);
}

// A fundamental that is not a divisor of the rate (59.97 Hz: D = 800.4
// samples), and one that drifts, told to the notches as it goes.
TEST(HumNotches, FollowsAFractionalAndDriftingFundamental)
{
    larimo::HumNotches notches;
    notches.fundamentalAt = [](long long) { return 59.97; };
    notches.highestHarmonic = 40;
    for (int k : { 1, 5, 33 })
    {
        SCOPED_TRACE(k);
        EXPECT_LT(gainDb(notches, 59.97 * k), -35.0);
    }

    // 50 Hz rising 0.02 Hz per second, its 10th harmonic: 0.2 Hz per second.
    notches.fundamentalAt = [](long long position) { return 50.0 + 0.02 * (double) position / kRate; };
    EXPECT_LT(gainDb(notches, 500.0, 3.0, 0.2), -30.0);

    // The same notches held at 50 Hz misses it by 0.4-0.6 Hz in the last second.
    notches.fundamentalAt = [](long long) { return 50.0; };
    EXPECT_GT(gainDb(notches, 500.0, 3.0, 0.2), -6.0);
}

// Channels are notched in pairs and one on its own: three different
// channels together come out sample for sample as each does alone, for a
// count of harmonics that is not a multiple of the four notched at a time.
TEST(HumNotches, EachChannelAsItWouldAlone)
{
    const int n = 20000;
    std::vector<std::vector<float>> together(3, std::vector<float>((size_t) n));
    for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < n; ++i)
            together[(size_t) ch][(size_t) i] = (float) std::sin(0.01 * (ch + 1) * i + ch) * (0.3f + 0.1f * (float) ch);
    auto alone = together;

    const auto make = [] {
        larimo::HumNotches notches;
        notches.fundamentalAt = [](long long position) { return 50.0 + 1e-5 * (double) position; };
        notches.highestHarmonic = 7;
        return notches;
    };
    auto all = make();
    all.prepare(kRate, 3);
    for (int at = 0; at < n; at += 777)
    {
        float* block[] = { together[0].data() + at, together[1].data() + at, together[2].data() + at };
        all.process(block, 3, std::min(777, n - at));
    }
    for (int ch = 0; ch < 3; ++ch)
    {
        auto one = make();
        one.prepare(kRate, 1);
        for (int at = 0; at < n; at += 777)
        {
            float* block[] = { alone[(size_t) ch].data() + at };
            one.process(block, 1, std::min(777, n - at));
        }
        EXPECT_EQ(together[(size_t) ch], alone[(size_t) ch]) << "channel " << ch;
    }
}
