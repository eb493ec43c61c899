// The multitrack mode: its bleed plan on envelopes whose answers are known,
// the resampler against a sine worked out by hand, and whole mixes of an
// interview recorded on two microphones, built from two real voices: each
// microphone carries its own speaker, the other one lower and later, and its
// own noise; one microphone is 15 dB quieter.

#include "Fixtures.h"
#include "RecordedVoices.h"

#include "engine/BleedPlan.h"
#include "engine/Multitrack.h"
#include "engine/Resampler.h"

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

// A millisecond envelope (power per bin) of bursts: `on` gives each bin's
// level in dB, or nothing for silence; a little steady noise under all.
std::vector<float> envelope(int bins, const std::function<std::optional<double>(int)>& on, double noiseDb, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> flutter(-3.0, 3.0);
    std::vector<float> e((size_t) bins);
    for (int t = 0; t < bins; ++t)
    {
        double p = std::pow(10.0, (noiseDb + flutter(random) * 0.3) / 10.0);
        if (auto level = on(t))
            p += std::pow(10.0, (*level + flutter(random)) / 10.0);
        e[(size_t) t] = (float) p;
    }
    return e;
}

// Syllable-like bursts: 120 ms on, 80 ms off, within each of `turns`.
std::optional<double> talking(int t, const std::vector<std::pair<int, int>>& turns, double levelDb)
{
    for (const auto& [from, to] : turns)
        if (t >= from && t < to && (t - from) % 200 < 120)
            return levelDb + 4.0 * std::sin(t * 0.05);
    return std::nullopt;
}

} // namespace

TEST(BleedPlan, GridPowerAveragesTenMillisecondsMovedByTheDelay)
{
    std::vector<float> e(100, 0.0f);
    for (int t = 20; t < 30; ++t)
        e[(size_t) t] = 2.0f;

    const auto still = gridPower(e, 10);
    EXPECT_FLOAT_EQ(still[2], 2.0f);
    EXPECT_FLOAT_EQ(still[1], 0.0f);

    // 5 ms later: half of frame 2 and half of frame 3.
    const auto later = gridPower(e, 10, 5);
    EXPECT_FLOAT_EQ(later[2], 1.0f);
    EXPECT_FLOAT_EQ(later[3], 1.0f);
}

// Two speakers taking turns, each heard on the other's microphone lower and
// later; one stretch where both talk at once.
TEST(BleedPlan, FindsEachMicrophonesDelayAndCouplingAndKeepsDoubleTalk)
{
    constexpr int kBins = 60000;  // a minute
    const std::vector<std::pair<int, int>> turnsA { { 1000, 9000 }, { 20000, 30000 }, { 41000, 50000 }, { 55000, 58000 } };
    const std::vector<std::pair<int, int>> turnsB { { 10000, 19000 }, { 31000, 40000 }, { 55000, 58000 } };
    constexpr int kDelayBtoA = 8, kDelayAtoB = 14;

    // Microphone A: A at -20 dB, B 20 dB under its own level on B's microphone,
    // which is 15 dB quieter (B's own -35 dB, so -55 dB here).
    const auto micA = envelope(kBins, [&](int t) -> std::optional<double> {
        const auto a = talking(t, turnsA, -20.0);
        const auto b = talking(t - kDelayBtoA, turnsB, -35.0 - 20.0);
        if (! a && ! b)
            return std::nullopt;
        return db(std::pow(10.0, a.value_or(-200.0) / 10.0) + std::pow(10.0, b.value_or(-200.0) / 10.0));
    }, -70.0, 1);
    const auto micB = envelope(kBins, [&](int t) -> std::optional<double> {
        const auto b = talking(t, turnsB, -35.0);
        const auto a = talking(t - kDelayAtoB, turnsA, -20.0 - 18.0 - 15.0);
        if (! a && ! b)
            return std::nullopt;
        return db(std::pow(10.0, a.value_or(-200.0) / 10.0) + std::pow(10.0, b.value_or(-200.0) / 10.0));
    }, -75.0, 2);

    const auto plan = planBleed({ micA, micB, {} }, kBins / BleedPlan::kGridMs);
    ASSERT_EQ(plan.microphones.size(), 3u);
    const auto& a = plan.microphones[0];
    const auto& b = plan.microphones[1];
    EXPECT_FALSE(plan.microphones[2].used);  // an empty envelope: a silent track

    EXPECT_NEAR(a.delayMs[1], kDelayBtoA, 1.0);
    EXPECT_NEAR(b.delayMs[0], kDelayAtoB, 1.0);
    // B on A's microphone against B on its own: -55 against -35.
    EXPECT_NEAR(a.couplingDb[1], -20.0, 3.0);
    EXPECT_NEAR(b.couplingDb[0], -53.0 + 20.0, 3.0);

    const auto share = [](const std::vector<uint8_t>& mask, int from, int to) {
        double n = 0.0;
        for (int k = from / 10; k < to / 10; ++k)
            n += mask[(size_t) k];
        return n / (double) ((to - from) / 10);
    };

    // Inside a turn the speaker's own microphone is own and open; the other's
    // is bleed and closed (the middle of the turn, away from holds).
    EXPECT_GT(share(a.own, 2000, 8000), 0.5);
    EXPECT_EQ(share(a.bleed, 2000, 8000), 0.0);
    EXPECT_EQ(share(b.own, 2000, 8000), 0.0);
    EXPECT_GT(share(b.bleed, 2000, 8000), 0.5);
    EXPECT_EQ(b.gateDb[500], BleedPlan::kClosedDb);
    EXPECT_EQ(a.gateDb[500], 0.0f);
    EXPECT_EQ(share(a.own, 11000, 18000), 0.0);
    EXPECT_GT(share(b.own, 11000, 18000), 0.5);

    // Both talking at once: both stay open.
    EXPECT_GT(share(a.own, 55500, 57500), 0.5);
    EXPECT_GT(share(b.own, 55500, 57500), 0.5);
    EXPECT_EQ(a.gateDb[5650], 0.0f);
    EXPECT_EQ(b.gateDb[5650], 0.0f);

    // Open 40 ms before a turn's first own frame, ramping over the 30 ms before.
    const auto firstOwn = (int) (std::find(b.own.begin(), b.own.end(), 1) - b.own.begin());
    EXPECT_EQ(b.gateDb[(size_t) firstOwn - 4], 0.0f);
    EXPECT_LT(b.gateDb[(size_t) firstOwn - 5], 0.0f);
    EXPECT_EQ(b.gateDb[(size_t) firstOwn - 8], BleedPlan::kClosedDb);
}

// 44.1 to 48 kHz: a 1 kHz sine comes out as the same sine at the new rate,
// from its first sample (no delay), as long as the input said.
TEST(Resampler, ConvertsASineWithoutDelayToTheExactLength)
{
    constexpr double in = 44100.0, out = 48000.0;
    std::vector<float> x(44100 + 7);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (float) (0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * (double) i / in));

    Resampler resampler(in, out);
    for (size_t at = 0; at < x.size(); at += 1000)
        resampler.push(x.data() + at, (int) std::min<size_t>(1000, x.size() - at));
    resampler.finish();

    std::vector<float> y(60000);
    const auto n = resampler.pull(y.data(), (int) y.size());
    EXPECT_EQ(n, (int) std::ceil((double) x.size() * out / in));

    // Away from the ends, where the filter sees the sine on both sides.
    double error = 0.0, signal = 0.0;
    for (int i = 2000; i < n - 2000; ++i)
    {
        const double expected = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / out);
        error += (y[(size_t) i] - expected) * (y[(size_t) i] - expected);
        signal += expected * expected;
    }
    EXPECT_LT(db(error / signal), -90.0);
}
