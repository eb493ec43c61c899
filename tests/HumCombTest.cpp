// The hum comb against its response worked out by hand: notches at every
// multiple of the fundamental, unity midway between them, -3 dB at half the
// notch width from a notch, and the notches following a drifting fundamental.

#include "dsp/HumComb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace
{

constexpr double kRate = 48000.0;

// The level (dB) of a sine at `hz` after the comb, measured over the last
// second of `seconds` (the notches take a fraction of a second to settle).
double gainDb(larimo::HumComb& comb, double hz, double seconds = 3.0, double driftHzPerSecond = 0.0)
{
    comb.prepare(kRate, 1);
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
        comb.process(block, 1, std::min(1000, n - at));
    }

    double power = 0.0;
    for (int i = n - (int) kRate; i < n; ++i)
        power += (double) x[(size_t) i] * x[(size_t) i];
    return 10.0 * std::log10(power / kRate / 0.5);
}

} // namespace

TEST(HumComb, NotchesAtTheHarmonicsAndUnityBetween)
{
    larimo::HumComb comb;
    comb.fundamentalAt = [](long long) { return 50.0; };
    comb.notchWidthHz = 1.0;

    for (int k : { 1, 2, 3, 7, 20, 60 })
    {
        SCOPED_TRACE(k);
        EXPECT_LT(gainDb(comb, 50.0 * k), -40.0);
    }

    // Midway between notches the gain is (1 + r) / 2 * 2 / (1 + r) = 1.
    for (double hz : { 75.0, 125.0, 1025.0, 4975.0 })
    {
        SCOPED_TRACE(hz);
        EXPECT_NEAR(gainDb(comb, hz), 0.0, 0.05);
    }

    // Half the notch width from a notch: -3 dB, the width's definition.
    EXPECT_NEAR(gainDb(comb, 100.5), -3.01, 0.3);
    EXPECT_NEAR(gainDb(comb, 99.5), -3.01, 0.3);
    // A voice's fundamental 5 Hz from a harmonic passes: |H|^2 = 1 / (1 + (B/2 / df)^2) gives -0.04 dB.
    EXPECT_NEAR(gainDb(comb, 105.0), -0.04, 0.05);
}

// A fundamental that is not a divisor of the rate (59.97 Hz: D = 800.4
// samples), and one that drifts, told to the comb as it goes.
TEST(HumComb, FollowsAFractionalAndDriftingFundamental)
{
    larimo::HumComb comb;
    comb.fundamentalAt = [](long long) { return 59.97; };
    for (int k : { 1, 5, 33 })
    {
        SCOPED_TRACE(k);
        EXPECT_LT(gainDb(comb, 59.97 * k), -35.0);
    }

    // 50 Hz rising 0.02 Hz per second, its 10th harmonic: 0.2 Hz per second.
    comb.fundamentalAt = [](long long position) { return 50.0 + 0.02 * (double) position / kRate; };
    EXPECT_LT(gainDb(comb, 500.0, 3.0, 0.2), -30.0);

    // The same comb held at 50 Hz misses it by 0.4-0.6 Hz in the last second.
    comb.fundamentalAt = [](long long) { return 50.0; };
    EXPECT_GT(gainDb(comb, 500.0, 3.0, 0.2), -6.0);
}
