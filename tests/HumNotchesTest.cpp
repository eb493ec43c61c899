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

// The notches run four harmonics and two channels at a time: that comes
// out sample for sample as the plain form, each harmonic over the block in
// turn on each channel (written out here, with the fundamental read every 64
// samples), for channel counts with and without a pair left over and
// harmonic counts around the groups of four.
TEST(HumNotches, GroupedAsThePlainFormOneNotchAfterAnother)
{
    const int n = 9000, block = 777;
    const auto fundamental = [](long long position) { return 50.0 + 1e-5 * (double) position; };

    for (int channels : { 1, 2, 3, 5 })
        for (int harmonics : { 0, 1, 4, 5, 7 })
        {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << harmonics << " harmonics");
            std::vector<std::vector<float>> grouped((size_t) channels, std::vector<float>((size_t) n));
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < n; ++i)
                    grouped[(size_t) ch][(size_t) i] = (float) std::sin(0.01 * (ch + 1) * i + ch) * (0.3f + 0.1f * (float) ch);
            auto plain = grouped;

            larimo::HumNotches notches;
            notches.fundamentalAt = fundamental;
            notches.highestHarmonic = harmonics;
            notches.prepare(kRate, channels);
            for (int at = 0; at < n; at += block)
            {
                std::vector<float*> pointers;
                for (auto& channel : grouped)
                    pointers.push_back(channel.data() + at);
                notches.process(pointers.data(), channels, std::min(block, n - at));
            }

            const double r = 1.0 - std::numbers::pi * 1.0 / kRate;
            const double gain = 0.5 * (1.0 - r * r), a2 = r * r;
            std::vector<std::vector<std::pair<double, double>>> state((size_t) channels, std::vector<std::pair<double, double>>((size_t) harmonics));
            for (int at = 0; at < n; at += block)
                for (int start = at; start < std::min(n, at + block); start += 64)
                {
                    const int count = std::min({ 64, n - start, at + block - start });
                    const double f0 = fundamental(start);
                    for (int ch = 0; ch < channels; ++ch)
                        for (int k = 0; k < harmonics; ++k)
                        {
                            const double a1 = -2.0 * r * std::cos(2.0 * std::numbers::pi * (k + 1) * f0 / kRate);
                            auto& [s1, s2] = state[(size_t) ch][(size_t) k];
                            for (int i = start; i < start + count; ++i)
                            {
                                const double in = plain[(size_t) ch][(size_t) i];
                                const double y = gain * in + s1;
                                s1 = -a1 * y + s2;
                                s2 = -gain * in - a2 * y;
                                plain[(size_t) ch][(size_t) i] = (float) (in - y);
                            }
                        }
                }

            for (int ch = 0; ch < channels; ++ch)
                EXPECT_EQ(grouped[(size_t) ch], plain[(size_t) ch]) << "channel " << ch;
        }
}
