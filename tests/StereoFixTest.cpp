// Stereo correction: the decision on hand-built statistics, adaptive
// measurement on real signals, and the side high-pass.

#include "dsp/StereoFix.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace larimo
{
namespace
{

constexpr double kRate = 48000.0;

struct Stereo
{
    std::vector<float> left, right;

    explicit Stereo(size_t n = 0) : left(n, 0.0f), right(n, 0.0f) {}
    size_t size() const { return left.size(); }
};

// Runs the block over samples [from, to) in blocks of 512.
void run(StereoFix& fix, Stereo& s, size_t from, size_t to)
{
    for (size_t pos = from; pos < to; pos += 512)
    {
        float* channels[] = { s.left.data() + pos, s.right.data() + pos };
        fix.process(channels, 2, (int) std::min<size_t>(512, to - pos));
    }
}

// White noise with the given power per channel (uniform distribution).
std::vector<float> noise(size_t n, double power, juce::int64 seed)
{
    juce::Random random(seed);
    const auto amplitude = (float) std::sqrt(3.0 * power);
    std::vector<float> out(n);
    for (auto& x : out)
        x = amplitude * (2.0f * random.nextFloat() - 1.0f);
    return out;
}

// Left is noise; right = a * left + b * independent noise, so that the
// correlation of the two is a (a^2 + b^2 = 1). Every `period` samples the last
// `gap` samples are digital silence, like pauses between phrases.
Stereo correlatedBursts(size_t n, double powerDb, double correlation, juce::int64 seed, size_t period = 0,
                        size_t gap = 0)
{
    const double power = std::pow(10.0, powerDb / 10.0);
    const auto a = (float) correlation;
    const auto b = (float) std::sqrt(1.0 - correlation * correlation);
    auto l = noise(n, power, seed);
    auto other = noise(n, power, seed + 1);
    Stereo s(n);

    for (size_t i = 0; i < n; ++i)
    {
        const bool silent = period > 0 && i % period >= period - gap;
        s.left[i] = silent ? 0.0f : l[i];
        s.right[i] = silent ? 0.0f : a * l[i] + b * other[i];
    }

    return s;
}

void expectDefaultInfo(const StereoFix::Info& info)
{
    EXPECT_FALSE(info.flipped);
    EXPECT_EQ(info.correlation, 1.0f);
    EXPECT_EQ(info.balanceDb, 0.0f);
    EXPECT_EQ(info.monoBlend, 0.0f);
    EXPECT_EQ(info.widthScale, 1.0f);
    EXPECT_EQ(info.sideDb, -100.0f);
}

bool isIdentity(const StereoFix::Matrix& m)
{
    return m.ll == 1.0f && m.lr == 0.0f && m.rl == 0.0f && m.rr == 1.0f;
}

// ---------------------------------------------------------------------------
// The decision on hand-built statistics. Expected matrices worked by hand from
// the rules: gains to the mean power of the two channels above 0.25 dB of
// imbalance (limited to 0.25..4), a blend towards the louder channel from 12 dB
// (F = (D - 12) / 6), and the side brought to 6 dB below the mid, by at most half
// (rows mixed with p = (1 + v) / 2, q = (1 - v) / 2).

struct ComputeCase
{
    const char* name;
    double pL, pR, c;
    bool live, wasFlipped;
    float ll, lr, rl, rr;
    bool flipped;
    float monoBlend, widthScale, sideDb;
};

const double k15 = std::pow(10.0, 1.5);  // 15 dB
const double k17 = std::pow(10.0, 1.7);  // 17 dB

const ComputeCase kComputeCases[] = {
    // R = -L: flipped back, nothing else to do; the output has no side at all.
    { "inverted right", 1, 1, -1, false, false, 1, 0, 0, -1, true, 0, 1, -100 },
    // Dead channel: the live one on both outputs.
    { "dead right", 0.01, 0, 0, false, false, 1, 0, 1, 0, false, 1, 1, -100 },
    { "dead left", 0, 0.01, 0, false, false, 0, 1, 0, 1, false, 1, 1, -100 },
    // L = 5.62 R (15 dB): F = 0.5; gL = sqrt(32.62 / 63.25) = 0.71820, gR = 4.04 -> 4.
    // ll = 0.5 * 0.7182 + 0.5, rl = 0.5, rr = 0.5 * 4; both outputs ~4.82 R, so no width step.
    { "15 dB left louder", k15, 1, std::sqrt(k15), false, false, 0.8591001f, 0, 0.5f, 2, false, 0.5f, 1, -53.9422f },
    { "15 dB right louder", 1, k15, std::sqrt(k15), false, false, 2, 0.5f, 0, 0.8591001f, false, 0.5f, 1, -53.9422f },
    // 17 dB with the quiet channel inverted: still flipped (below 18 dB); F = 5/6,
    // gL = sqrt(51.12 / 100.24) = 0.71413, ll = 0.71413 / 6 + 5/6, rr = -(1/6) * 4.
    { "17 dB inverted", k17, 1, -std::pow(10.0, 0.85), false, false, 0.9523544f, 0, 0.8333333f, -0.6666667f, true,
      0.8333333f, 1, -37.5753f },
    // 20 dB with correlation -1: never flipped at 18 dB or more; full blend.
    { "20 dB never flipped", 100, 1, -10, false, false, 1, 0, 1, 0, false, 1, 1, -100 },
    // Up to 0.25 dB the gains stay at exactly 1.
    { "0.2 dB", std::pow(10.0, 0.02), 1, std::pow(10.0, 0.01), false, false, 1, 0, 0, 1, false, 0, 1, -38.7767f },
    { "0.25 dB", std::pow(10.0, 0.025), 1, std::pow(10.0, 0.0125), false, false, 1, 0, 0, 1, false, 0, 1, -36.8388f },
    // 0.5 dB: gL = sqrt(2.12202 / 2.24404) = 0.97243, gR = sqrt(1.06101) = 1.03005.
    { "0.5 dB", std::pow(10.0, 0.05), 1, std::pow(10.0, 0.025), false, false, 0.9724328f, 0, 0, 1.030053f, false, 0,
      1, -100 },
    // Two uncorrelated talkers hard left and right: side = mid, so v = sqrt(0.25) = 0.5.
    { "hard-panned", 1, 1, 0, false, false, 0.75f, 0.25f, 0.25f, 0.75f, false, 0, 0.5f, 0 },
    // Wider still (side/mid = 2.5/1.5): v would be 0.39, held at 0.5.
    { "wider, limited", 1, 1, -0.25, false, false, 0.75f, 0.25f, 0.25f, 0.75f, false, 0, 0.5f, 2.2185f },
    // c = 0.5: side/mid = 1/3, v = sqrt(0.75) = 0.8660254.
    { "moderately wide", 1, 1, 0.5, false, false, 0.9330127f, 0.0669873f, 0.0669873f, 0.9330127f, false, 0, 0.8660254f,
      -4.7712f },
    // c = 0.8: side/mid = 1/9, below a quarter: unchanged.
    { "narrow", 1, 1, 0.8, false, false, 1, 0, 0, 1, false, 0, 1, -9.5424f },
    // Polarity thresholds: offline -0.3; live -0.35, or -0.2 once flipped. After a
    // flip with c = -0.32 the side/mid is 1.36/2.64, v = sqrt(0.25 * 2.64 / 1.36) = 0.69663.
    { "offline -0.27 kept", 1, 1, -0.27, false, false, 0.75f, 0.25f, 0.25f, 0.75f, false, 0, 0.5f, 2.4048f },
    { "offline -0.32 flipped", 1, 1, -0.32, false, false, 0.8483153f, -0.1516847f, 0.1516847f, -0.8483153f, true, 0,
      0.6966305f, -2.8807f },
    { "live -0.32 kept", 1, 1, -0.32, true, false, 0.75f, 0.25f, 0.25f, 0.75f, false, 0, 0.5f, 2.8807f },
    { "live -0.27 stays flipped", 1, 1, -0.27, true, true, 0.8297467f, -0.1702533f, 0.1702533f, -0.8297467f, true, 0,
      0.6594934f, -2.4048f },
    { "live -0.15 flips back", 1, 1, -0.15, true, true, 0.75f, 0.25f, 0.25f, 0.75f, false, 0, 0.5f, 1.3128f },
};

TEST(StereoFixCompute, HandBuiltStatistics)
{
    for (const auto& t : kComputeCases)
    {
        SCOPED_TRACE(t.name);
        StereoFix::Info info;
        info.correlation = 123.0f;  // every field must be written
        const auto m = StereoFix::compute(t.pL, t.pR, t.c, &info, t.live, t.wasFlipped);

        EXPECT_NEAR(m.ll, t.ll, 1e-6);
        EXPECT_NEAR(m.lr, t.lr, 1e-6);
        EXPECT_NEAR(m.rl, t.rl, 1e-6);
        EXPECT_NEAR(m.rr, t.rr, 1e-6);
        EXPECT_EQ(info.flipped, t.flipped);
        EXPECT_NEAR(info.correlation, t.c / std::sqrt(t.pL * t.pR + 1e-20), 1e-6);
        EXPECT_NEAR(info.monoBlend, t.monoBlend, 1e-6);
        EXPECT_NEAR(info.widthScale, t.widthScale, 1e-6);
        EXPECT_NEAR(info.sideDb, t.sideDb, 1e-3);
        EXPECT_GE(info.widthScale, 0.5f);

        // The same statistics as sums over many samples give the same matrix.
        const auto scaled = StereoFix::compute(t.pL * 48000.0, t.pR * 48000.0, t.c * 48000.0, nullptr, t.live,
                                               t.wasFlipped);
        EXPECT_NEAR(scaled.ll, m.ll, 1e-6);
        EXPECT_NEAR(scaled.rr, m.rr, 1e-6);
    }
}

TEST(StereoFixCompute, BalanceAndLevelMatching)
{
    StereoFix::Info info;

    // 0.5 dB louder left, fully correlated: each output at the mean power 1.0610.
    const double pL = std::pow(10.0, 0.05);
    const auto m = StereoFix::compute(pL, 1.0, std::sqrt(pL), &info, false, false);
    EXPECT_NEAR(info.balanceDb, 0.5, 1e-5);
    EXPECT_NEAR(pL * m.ll * m.ll, (pL + 1.0) / 2.0, 1e-5);
    EXPECT_NEAR(1.0 * m.rr * m.rr, (pL + 1.0) / 2.0, 1e-5);

    StereoFix::compute(1.0, k15, 0.0, &info, false, false);
    EXPECT_NEAR(info.balanceDb, -15.0, 1e-5);
}

TEST(StereoFixCompute, SilenceGivesIdentityAndDefaultInfo)
{
    const double silences[][3] = { { 0, 0, 0 }, { 4e-15, 4e-15, 4e-15 }, { 9e-15, 0, -1e-15 } };

    for (const auto& s : silences)
    {
        StereoFix::Info info;
        info.flipped = true;
        info.correlation = -1.0f;
        info.balanceDb = 30.0f;
        info.monoBlend = 1.0f;
        info.widthScale = 0.5f;
        info.sideDb = 3.0f;

        EXPECT_TRUE(isIdentity(StereoFix::compute(s[0], s[1], s[2], &info, true, true)));
        expectDefaultInfo(info);
    }
}

// ---------------------------------------------------------------------------
// Processing.

TEST(StereoFixProcess, LeavesAnythingButTwoChannelsAlone)
{
    auto input = correlatedBursts(4800, -20.0, -1.0, 1);

    {
        StereoFix fix;
        fix.adaptive = true;
        fix.prepare(kRate, 2);
        auto s = input;
        float* channels[] = { s.left.data() };
        fix.process(channels, 1, (int) s.size());
        EXPECT_EQ(s.left, input.left);
    }
    {
        StereoFix fix;
        fix.adaptive = true;
        fix.prepare(kRate, 1);
        auto s = input;
        run(fix, s, 0, s.size());
        EXPECT_EQ(s.left, input.left);
        EXPECT_EQ(s.right, input.right);
    }
    {
        StereoFix fix;
        fix.prepare(kRate, 2);
        auto s = input;
        float* channels[] = { s.left.data(), s.right.data() };
        fix.process(channels, 2, 0);
        fix.process(channels, 2, -5);
        EXPECT_EQ(s.left, input.left);
        EXPECT_EQ(s.right, input.right);
    }
}

TEST(StereoFixProcess, IdenticalChannelsComeOutUnchanged)
{
    // Mid only: the adaptive decision is the identity and the side is zero.
    auto input = correlatedBursts((size_t) (3 * kRate), -20.0, 1.0, 2, 24000, 4800);
    for (size_t i = 0; i < input.size(); ++i)
        input.right[i] = input.left[i];

    StereoFix fix;
    fix.adaptive = true;
    fix.prepare(kRate, 2);
    auto s = input;
    run(fix, s, 0, s.size());

    EXPECT_GT(fix.activeWindows, 100);
    EXPECT_NEAR(fix.info.correlation, 1.0f, 1e-6);
    EXPECT_EQ(s.left, input.left);
    EXPECT_EQ(s.right, input.right);
}

TEST(StereoFixProcess, AdaptiveFlipsAnInvertedChannelAfterASecond)
{
    // A second of continuous speech-level noise on the left, inverted on the right.
    const auto secondsToSamples = [](double s) { return (size_t) std::lround(s * kRate); };
    auto s = correlatedBursts(secondsToSamples(5.0), -20.0, -1.0, 3);

    StereoFix fix;
    fix.adaptive = true;
    fix.prepare(kRate, 2);
    EXPECT_EQ(fix.windowLength, 480);

    // 99 windows of 10 ms: no decision yet.
    run(fix, s, 0, 99 * 480);
    EXPECT_TRUE(isIdentity(fix.target));
    expectDefaultInfo(fix.info);

    // The 100th active window decides: the right channel is inverted.
    run(fix, s, 99 * 480, 100 * 480);
    EXPECT_TRUE(fix.info.flipped);
    EXPECT_NEAR(fix.info.correlation, -1.0f, 1e-4);
    EXPECT_NEAR(fix.target.rr, -1.0f, 1e-4);

    // The matrix glides over there (0.5 s time constant): by the end the two
    // outputs are the same signal.
    run(fix, s, 100 * 480, s.size());
    double sidePower = 0.0, midPower = 0.0;
    for (size_t i = secondsToSamples(4.5); i < s.size(); ++i)
    {
        sidePower += std::pow((double) s.left[i] - s.right[i], 2.0);
        midPower += std::pow((double) s.left[i] + s.right[i], 2.0);
    }
    EXPECT_LT(10.0 * std::log10(sidePower / midPower), -50.0);

    // Hysteresis: the correlation rises to -0.27, which would not flip a fresh
    // decision (-0.35) but keeps this one flipped (-0.2). Phrases with pauses
    // keep the windows active well beyond the floor's rise.
    const auto weaker = correlatedBursts(secondsToSamples(20.0), -20.0, -0.27, 4, 24000, 4800);
    auto kept = weaker;
    for (size_t pos = 0; pos < kept.size(); pos += 4800)
    {
        run(fix, kept, pos, std::min(kept.size(), pos + 4800));
        ASSERT_TRUE(fix.info.flipped) << "at " << pos;
        ASSERT_LT(fix.target.rr, 0.0f);
    }
    EXPECT_NEAR(fix.info.correlation, -0.27f, 0.05f);

    StereoFix fresh;
    fresh.adaptive = true;
    fresh.prepare(kRate, 2);
    auto notFlipped = weaker;
    for (size_t pos = 0; pos < notFlipped.size(); pos += 4800)
    {
        run(fresh, notFlipped, pos, std::min(notFlipped.size(), pos + 4800));
        ASSERT_FALSE(fresh.info.flipped) << "at " << pos;
        ASSERT_GT(fresh.target.rr, 0.0f);
    }
    EXPECT_GT(fresh.activeWindows, 1000);
    EXPECT_NEAR(fresh.info.correlation, -0.27f, 0.05f);
}

TEST(StereoFixProcess, SilenceAndQuietSignalsNeverChangeTheTarget)
{
    struct Case
    {
        const char* name;
        double powerDb;  // of the inverted noise; -1000 for digital silence
    } cases[] = { { "digital silence", -1000.0 }, { "-65 dB", -65.0 }, { "-61 dB", -61.0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto s = correlatedBursts((size_t) (5 * kRate), c.powerDb, -1.0, 5);

        StereoFix fix;
        fix.adaptive = true;
        fix.prepare(kRate, 2);
        run(fix, s, 0, s.size());

        EXPECT_EQ(fix.activeWindows, 0);
        EXPECT_TRUE(isIdentity(fix.target));
        EXPECT_TRUE(isIdentity(fix.current));
        expectDefaultInfo(fix.info);
    }
}

TEST(StereoFixProcess, FixedModeAppliesTheInstalledMatrix)
{
    auto input = correlatedBursts(48000, -20.0, -1.0, 6);

    StereoFix fix;
    fix.prepare(kRate, 2);
    fix.current = fix.target = StereoFix::compute(1.0, 1.0, -1.0, nullptr, false, false);

    // Flipped right: both outputs are the left input from the first sample on,
    // and nothing is measured.
    auto s = input;
    run(fix, s, 0, s.size());
    EXPECT_EQ(s.left, input.left);
    EXPECT_EQ(s.right, input.left);
    EXPECT_EQ(fix.activeWindows, 0);
    EXPECT_EQ(fix.current.rr, -1.0f);

    // Preparing again in fixed mode keeps the installed matrix.
    fix.current = StereoFix::Matrix {};
    fix.prepare(kRate, 2);
    EXPECT_EQ(fix.current.rr, -1.0f);
}

// Magnitude of a digital eighth-order Butterworth high-pass designed by the
// bilinear transform (corner exact at fc).
double butterworthHighPass(double f, double fc, double rate)
{
    const double ratio = std::tan(std::numbers::pi * fc / rate) / std::tan(std::numbers::pi * f / rate);
    return 1.0 / std::sqrt(1.0 + std::pow(ratio, 16.0));
}

// Amplitude of the component at f in x[from, to), by projection on sine and cosine.
double amplitudeAt(const std::vector<float>& x, double f, size_t from, size_t to)
{
    double a = 0.0, b = 0.0;
    for (size_t i = from; i < to; ++i)
    {
        const double phase = 2.0 * std::numbers::pi * f * (double) i / kRate;
        a += x[i] * std::sin(phase);
        b += x[i] * std::cos(phase);
    }
    return 2.0 * std::sqrt(a * a + b * b) / (double) (to - from);
}

TEST(StereoFixProcess, SideHighPassIsAnEighthOrderButterworthAt180Hz)
{
    for (double f : { 60.0, 120.0, 180.0, 400.0, 1000.0 })
    {
        SCOPED_TRACE(f);
        const size_t n = 48000;
        Stereo s(n);
        for (size_t i = 0; i < n; ++i)
        {
            s.left[i] = 0.5f * (float) std::sin(2.0 * std::numbers::pi * f * (double) i / kRate);
            s.right[i] = -s.left[i];
        }

        StereoFix fix;
        fix.prepare(kRate, 2);
        run(fix, s, 0, n);

        // Pure side in, pure side out.
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(s.right[i], -s.left[i]);

        const double expected = 0.5 * butterworthHighPass(f, 180.0, kRate);
        EXPECT_NEAR(amplitudeAt(s.left, f, n / 2, n), expected, expected * 0.01 + 1e-7);
    }
}

TEST(StereoFixProcess, BassDifferenceFoldedToMonoAndMidUntouched)
{
    // Hum of different level and phase in the two channels, plus a common voice band tone.
    const size_t n = 48000;
    Stereo input(n);
    for (size_t i = 0; i < n; ++i)
    {
        const double t = (double) i / kRate;
        const double common = 0.2 * std::sin(2.0 * std::numbers::pi * 1000.0 * t) + 0.1 * std::sin(2.0 * std::numbers::pi * 80.0 * t);
        input.left[i] = (float) (0.5 * std::sin(2.0 * std::numbers::pi * 60.0 * t) + common);
        input.right[i] = (float) (0.1 * std::sin(2.0 * std::numbers::pi * 60.0 * t + 1.0) + common);
    }

    StereoFix fix;
    fix.prepare(kRate, 2);
    auto s = input;
    run(fix, s, 0, n);

    // Side of the input at 60 Hz: |0.5 - 0.1 e^i| / 2; what is left of it is
    // the high-pass's 76 dB attenuation at 60 Hz.
    const double sideAmplitude = std::abs(std::complex<double>(0.5) - std::polar(0.1, 1.0)) / 2.0;
    const double allowed = 2.0 * sideAmplitude * butterworthHighPass(60.0, 180.0, kRate) * 1.05;

    double largestDifference = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        const double midIn = ((double) input.left[i] + input.right[i]) / 2.0;
        const double midOut = ((double) s.left[i] + s.right[i]) / 2.0;
        ASSERT_NEAR(midOut, midIn, 1e-6) << "at " << i;

        if (i >= n / 2)
            largestDifference = std::max(largestDifference, std::abs((double) s.left[i] - s.right[i]));
    }

    EXPECT_LT(largestDifference, allowed);
    EXPECT_GT(sideAmplitude, 0.2);
}

} // namespace
} // namespace larimo
