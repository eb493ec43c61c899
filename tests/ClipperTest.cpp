// Soft clipper and tube saturator: the clipper's gain curve, its bit-exact
// pass-through below the skip bound, factor selection and the oversampled
// path's alignment; the saturator's silence and its high-shelf gain.

#include "dsp/SoftClipper.h"
#include "dsp/TubeSaturator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace larimo
{
namespace
{

constexpr double kPi = 3.14159265358979323846;

double dbToGain(double db) { return std::pow(10.0, db / 20.0); }
double gainToDb(double g) { return 20.0 * std::log10(g); }

void setThreshold(SoftClipper& c, float db)
{
    c.thresholdDb = db;
    c.threshold = (float) dbToGain(db);
}

void runClipper(SoftClipper& c, std::vector<float>& x)
{
    float* p = x.data();
    c.process(&p, 1, (int) x.size());
}

// Output level above the threshold for an input level above it, worked by hand
// from the curve: reduction over²/3 up to 1.5 dB over, then
// (over - 1.5) + 0.75 - (over - 1.5)²/3 up to 3 dB over, then a flat 1.5 dB.
struct CurvePoint
{
    double overDb, outOverDb, reductionDb;
};

const CurvePoint kCurve[] = {
    { -3.0, -3.0, 0.0 },       // below the threshold: untouched
    { 0.0, 0.0, 0.0 },         // at the threshold: untouched
    { 0.75, 0.5625, 0.1875 },  // 0.75²/3
    { 1.5, 0.75, 0.75 },       // the flat point of the curve
    { 2.25, 0.9375, 1.3125 },  // 0.75 + 0.75 - 0.75²/3
    { 3.0, 1.5, 1.5 },
    { 6.0, 4.5, 1.5 },
    { 20.0, 18.5, 1.5 },
};

TEST(SoftClipper, GainCurvePointsAtFactorOne)
{
    for (float thresholdDb : { -6.0f, 0.0f })
    {
        for (const auto& point : kCurve)
        {
            for (double sign : { 1.0, -1.0 })
            {
                SoftClipper c;
                c.prepare(48000.0, 1, 1);
                setThreshold(c, thresholdDb);
                std::vector<float> x { (float) (sign * dbToGain(thresholdDb + point.overDb)) };
                runClipper(c, x);

                ASSERT_EQ(x[0] < 0.0f, sign < 0.0);
                EXPECT_NEAR(gainToDb(std::abs(x[0])) - thresholdDb, point.outOverDb, 1e-4)
                    << "threshold " << thresholdDb << " dB, " << point.overDb << " dB over";
                EXPECT_NEAR(c.maxReductionDb, point.reductionDb, 1e-4);
            }
        }
    }
}

TEST(SoftClipper, NeverReducesMoreThanOnePointFiveDbAndKeepsOrder)
{
    SoftClipper c;
    c.prepare(48000.0, 1, 1);
    setThreshold(c, -10.0f);

    std::vector<float> x;
    for (double over = -5.0; over <= 60.0; over += 0.01)
        x.push_back((float) dbToGain(-10.0 + over));

    auto in = x;
    runClipper(c, x);

    for (size_t i = 0; i < x.size(); ++i)
    {
        auto reduction = gainToDb(in[i]) - gainToDb(x[i]);
        EXPECT_LE(reduction, 1.5 + 1e-4) << "at " << gainToDb(in[i]) << " dBFS";
        EXPECT_GE(reduction, -1e-5);
        if (i > 0)
        {
            EXPECT_GE(x[i], x[i - 1]) << "the output level must not fall as the input rises";
        }
    }

    EXPECT_NEAR(c.maxReductionDb, 1.5f, 1e-6);
}

TEST(SoftClipper, FactorFollowsTheArgument)
{
    const std::pair<int, int> cases[] = { { 0, 1 }, { 1, 1 }, { 2, 2 }, { 3, 2 }, { 4, 4 }, { 8, 4 } };

    for (auto [argument, factor] : cases)
    {
        SoftClipper c;
        c.prepare(44100.0, 2, argument);
        EXPECT_EQ(c.factor, factor) << "argument " << argument;
        EXPECT_EQ(c.getLatency(), factor > 1 ? 32 : 0) << "argument " << argument;

        // A windowed sinc has negative taps, so its absolute sum exceeds 1 and
        // the skip bound lies below the threshold.
        if (factor > 1)
            EXPECT_GT(c.maxFilterGain, 1.0f);
        else
            EXPECT_EQ(c.maxFilterGain, 1.0f);
    }
}

// Below threshold / maxFilterGain no interpolated value can clip: the
// oversampled clipper is a pure 32-sample delay, factor 1 an identity.
TEST(SoftClipper, BitExactPassThroughBelowTheSkipBound)
{
    for (int factor : { 1, 2, 4 })
    {
        SoftClipper c;
        c.prepare(48000.0, 2, factor);
        setThreshold(c, -3.0f);

        const float bound = c.threshold / c.maxFilterGain;
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        const int n = 5000;
        std::vector<std::vector<float>> in(2, std::vector<float>(n));

        for (auto& ch : in)
            for (auto& v : ch)
                v = bound * u(rng);

        in[0][1000] = bound;  // exactly at the bound
        in[1][2000] = -bound;

        auto out = in;
        float* ptrs[] = { out[0].data(), out[1].data() };

        // Odd block lengths, so that state crosses block boundaries.
        for (int pos = 0; pos < n;)
        {
            int len = std::min(n - pos, 333);
            float* block[] = { ptrs[0] + pos, ptrs[1] + pos };
            c.process(block, 2, len);
            pos += len;
        }

        const int delay = factor == 1 ? 0 : 32;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(out[(size_t) ch][(size_t) i], i >= delay ? in[(size_t) ch][(size_t) (i - delay)] : 0.0f)
                    << "factor " << factor << ", channel " << ch << ", sample " << i;

        EXPECT_EQ(c.maxReductionDb, 0.0f);
    }
}

// At low frequencies the band-limited clipping error is the full error, so the
// oversampled clipper gives the gain curve applied to the input 32 samples
// earlier; a misaligned error path would show up as a large mismatch.
TEST(SoftClipper, OversampledClippingMatchesTheCurveOnSlowSignals)
{
    for (int factor : { 2, 4 })
    {
        SoftClipper c;
        c.prepare(48000.0, 1, factor);
        setThreshold(c, -6.0f);

        SoftClipper reference;
        reference.prepare(48000.0, 1, 1);
        setThreshold(reference, -6.0f);

        const int n = 48000;
        const double amplitude = dbToGain(-6.0 + 6.0);
        std::vector<float> x((size_t) n);
        for (int i = 0; i < n; ++i)
            x[(size_t) i] = (float) (amplitude * std::sin(2.0 * kPi * 200.0 * i / 48000.0));

        auto y = x;
        runClipper(c, y);

        auto expected = x;
        runClipper(reference, expected);

        double worst = 0.0, peak = 0.0;
        for (int i = 1000; i < n; ++i)
        {
            worst = std::max(worst, (double) std::abs(y[(size_t) i] - expected[(size_t) (i - 32)]));
            peak = std::max(peak, (double) std::abs(y[(size_t) i]));
        }

        EXPECT_LT(worst, 0.001 * amplitude) << "factor " << factor;
        // 6 dB over comes out 4.5 dB over.
        EXPECT_NEAR(gainToDb(peak) + 6.0, 4.5, 0.02) << "factor " << factor;
        EXPECT_NEAR(c.maxReductionDb, 1.5f, 1e-3);
    }
}

TEST(SoftClipper, ResetClearsTheStateAndTheStatistic)
{
    SoftClipper c;
    c.prepare(48000.0, 1, 4);
    setThreshold(c, -6.0f);

    std::vector<float> loud(500, 1.0f);
    runClipper(c, loud);
    ASSERT_GT(c.maxReductionDb, 1.0f);

    c.reset();
    EXPECT_EQ(c.maxReductionDb, 0.0f);
    EXPECT_EQ(c.chans[0].lastLoud, -1000000);
    EXPECT_EQ(c.chans[0].lastClip, -1000000);

    std::vector<float> quiet(100, 0.1f);
    runClipper(c, quiet);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(quiet[(size_t) i], i < 32 ? 0.0f : 0.1f) << i;
}

TEST(TubeSaturator, SilenceStaysSilent)
{
    TubeSaturator s;
    s.prepare(44100.0, 2);
    std::vector<std::vector<float>> x(2, std::vector<float>(10000, 0.0f));
    float* p[] = { x[0].data(), x[1].data() };
    s.process(p, 2, 10000);

    for (const auto& ch : x)
        for (float v : ch)
            ASSERT_EQ(v, 0.0f);
}

// At 8 kHz the 5 kHz shelf corner lies above Nyquist: the filter must stay
// stable and the level about what came in.
TEST(TubeSaturator, StableWhenTheShelfCornerIsAboveNyquist)
{
    TubeSaturator s;
    s.prepare(8000.0, 1);
    std::vector<float> x(80000);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = 0.5f * (float) std::sin(2.0 * kPi * 1000.0 * (double) i / 8000.0);
    float* p[] = { x.data() };
    s.process(p, 1, (int) x.size());

    float peak = 0.0f;
    for (size_t i = 40000; i < x.size(); ++i)
    {
        ASSERT_TRUE(std::isfinite(x[i])) << i;
        peak = std::max(peak, std::abs(x[i]));
    }
    EXPECT_NEAR(peak, 0.5f, 0.1f);
}

// Amplitude of y at frequency f, over a whole number of cycles.
double amplitudeAt(const std::vector<float>& y, int start, int n, double f, double rate)
{
    std::complex<double> acc;
    for (int i = 0; i < n; ++i)
        acc += (double) y[(size_t) (start + i)] * std::polar(1.0, -2.0 * kPi * f * (start + i) / rate);
    return 2.0 * std::abs(acc) / n;
}

// The high shelf of the analog prototype, A·(A s² + (√A/Q) s + 1)/(s² + (√A/Q) s + A)
// with A = 10^(1.2/40) and Q = 1/√2, at the frequency that the bilinear
// transform (warped at 5 kHz) maps onto f.
double shelfGain(double f, double rate)
{
    const double A = std::pow(10.0, 1.2 / 40.0);
    const double omega = std::tan(kPi * f / rate) / std::tan(kPi * 5000.0 / rate);
    const std::complex<double> s(0.0, omega);
    const double k = std::sqrt(A) * std::sqrt(2.0);
    return std::abs(A * (A * s * s + k * s + 1.0) / (s * s + k * s + A));
}

TEST(TubeSaturator, HighShelfLiftsTheTopAndTrimsTheRest)
{
    const double rate = 48000.0;
    const double trim = dbToGain(-0.07);

    // The harmonic path makes only even multiples of the input frequency (also
    // after aliasing, for these frequencies), so the amplitude at the input
    // frequency is the shelf alone.
    const struct
    {
        double freq, expected;
    } cases[] = {
        { 15000.0, trim * shelfGain(15000.0, rate) }, // about +1.0 dB
        { 21000.0, trim * shelfGain(21000.0, rate) }, // about +1.2 dB, near the full lift
        { 200.0, trim },                              // the shelf is flat here: only the trim
    };

    for (const auto& c : cases)
    {
        TubeSaturator s;
        s.prepare(rate, 1);
        const int n = 48000;
        std::vector<float> x((size_t) n);
        for (int i = 0; i < n; ++i)
            x[(size_t) i] = (float) (0.5 * std::sin(2.0 * kPi * c.freq * i / rate));

        float* p = x.data();
        s.process(&p, 1, n);

        auto amplitude = amplitudeAt(x, 12000, 24000, c.freq, rate) / 0.5;
        EXPECT_NEAR(gainToDb(amplitude), gainToDb(c.expected), 0.01) << c.freq << " Hz";
    }

    EXPECT_GT(shelfGain(21000.0, rate), dbToGain(1.15));
}

} // namespace
} // namespace larimo
