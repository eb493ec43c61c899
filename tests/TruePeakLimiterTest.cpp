// True-peak limiter and its peak stages: latencies, pass-through, the attack
// ramp and release around a single peak, inter-sample peaks, reset, and the
// true peak of hard material measured by an independent ITU-R BS.1770-4 meter
// (libebur128, 4x oversampling).

#include "Fixtures.h"
#include "dsp/TruePeakLimiter.h"
#include "dsp/TruePeakMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace larimo
{
using test::measureTruePeak;

namespace
{

using Channels = std::vector<std::vector<float>>;

constexpr double kPi = 3.14159265358979323846;

double dbToGain(double db) { return std::pow(10.0, db / 20.0); }
double gainToDb(double g) { return 20.0 * std::log10(std::max(g, 1e-12)); }

// The threshold the owners set: the ceiling less the limiter's margin.
float thresholdFor(double ceilingDb, int factor)
{
    return (float) dbToGain(ceilingDb - TruePeakLimiter::ceilingMarginDb(factor));
}

// Runs the whole signal through the limiter in blocks of at most `block`
// samples (lengths varying so that state crosses block and chunk boundaries),
// followed by enough silence to flush the delay.
Channels runLimiter(TruePeakLimiter& limiter, const Channels& in, int block, bool flush = true)
{
    const int n = (int) in[0].size();
    const int total = n + (flush ? limiter.getLatency() + 64 : 0);
    Channels out(in.size(), std::vector<float>((size_t) total, 0.0f));

    for (size_t ch = 0; ch < in.size(); ++ch)
        std::copy(in[ch].begin(), in[ch].end(), out[ch].begin());

    std::vector<float*> ptrs(in.size());
    int lengths[] = { block, block / 3 + 1, block - 7, 1, block / 2 };

    for (int pos = 0, k = 0; pos < total; ++k)
    {
        int len = std::min(total - pos, std::max(1, lengths[k % 5]));
        for (size_t ch = 0; ch < in.size(); ++ch)
            ptrs[ch] = out[ch].data() + pos;
        limiter.process(ptrs.data(), (int) in.size(), len);
        pos += len;
    }

    return out;
}

TruePeakLimiter makeLimiter(double rate, int oversampling, double ceilingDb, int block = 512, int channels = 2)
{
    TruePeakLimiter limiter;
    limiter.prepare(rate, channels, block, oversampling);
    limiter.setThreshold(thresholdFor(ceilingDb, limiter.factor));
    return limiter;
}

std::vector<float> sine(double rate, double freq, double amplitude, double phase, int n)
{
    std::vector<float> x((size_t) n);
    for (int i = 0; i < n; ++i)
        x[(size_t) i] = (float) (amplitude * std::sin(2.0 * kPi * freq * i / rate + phase));
    return x;
}

// ---------------------------------------------------------------------------

TEST(TruePeakLimiter, FactorFollowsTheArgument)
{
    const std::pair<int, int> cases[] = { { 0, 1 }, { 1, 1 }, { 2, 2 }, { 3, 4 }, { 4, 4 }, { 8, 4 } };

    for (auto [argument, factor] : cases)
    {
        TruePeakLimiter limiter;
        limiter.prepare(48000.0, 2, 256, argument);
        EXPECT_EQ(limiter.factor, factor) << "argument " << argument;
        ASSERT_EQ(limiter.oversampler != nullptr, factor > 1);
        if (factor > 1)
        {
            EXPECT_EQ(limiter.oversampler->getOversamplingFactor(), (size_t) factor);
        }
    }
}

// Look-ahead 1.5 ms at the (over)sampled rate; detector grid 8x of the base
// rate; with oversampling a 0.5 ms final stage with an 8x detector.
TEST(TruePeakLimiter, StagesAndLatency)
{
    struct Case
    {
        double rate;
        int factor;
        int mainLookahead, mainInterpolation, finalLookahead;
        int stageLatency; // latency without the oversampling filters
    };

    const Case cases[] = {
        { 48000.0, 1, 72, 8, 0, 88 },             // 72 + 16
        { 48000.0, 2, 144, 4, 24, 80 + 40 },      // (144 + 16) / 2 + 24 + 16
        { 48000.0, 4, 288, 1, 24, 72 + 40 },      // 288 / 4 + 24 + 16
        { 44100.0, 1, 66, 8, 0, 82 },             // 1.5 ms = 66.15 samples
        { 44100.0, 2, 132, 4, 22, 74 + 38 },      // (132 + 16) / 2 + 22 + 16
        { 44100.0, 4, 264, 1, 22, 66 + 38 },      // 264 / 4 + 22 + 16
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, factor " << c.factor);
        auto limiter = makeLimiter(c.rate, c.factor, -3.0);

        EXPECT_EQ(limiter.mainStage.lookahead, c.mainLookahead);
        EXPECT_EQ(limiter.mainStage.interpolation, c.mainInterpolation);
        EXPECT_EQ(limiter.mainStage.detectLatency, c.mainInterpolation > 1 ? 16 : 0);

        int expected = c.stageLatency;

        if (c.factor > 1)
        {
            EXPECT_EQ(limiter.finalStage.lookahead, c.finalLookahead);
            EXPECT_EQ(limiter.finalStage.interpolation, 8);
            EXPECT_EQ(limiter.finalStage.detectLatency, 16);

            // The oversampling filters as configured: half-band equiripple FIR,
            // not maximum quality, integer latency.
            juce::dsp::Oversampling<float> reference(2, c.factor == 2 ? 1 : 2,
                                                     juce::dsp::Oversampling<float>::filterHalfBandFIREquiripple,
                                                     false, true);
            reference.initProcessing(512);
            expected += (int) std::lround(reference.getLatencyInSamples());
        }

        EXPECT_EQ(limiter.getLatency(), expected);

        // A quiet impulse comes out exactly `getLatency()` samples later.
        Channels x(2, std::vector<float>(4000, 0.0f));
        x[0][1000] = 0.25f;
        x[1][1000] = -0.25f;
        auto y = runLimiter(limiter, x, 512);

        size_t at = 0;
        for (size_t i = 0; i < y[0].size(); ++i)
            if (std::abs(y[0][i]) > std::abs(y[0][at]))
                at = i;

        EXPECT_EQ((int) at - 1000, limiter.getLatency());
        EXPECT_NEAR(y[0][at], 0.25f, 0.01f);
        EXPECT_NEAR(y[1][at], -0.25f, 0.01f);
    }
}

// The oversampling buffers hold the block size given to prepare(); longer
// blocks are processed in pieces with the same result.
TEST(TruePeakLimiter, BlocksLongerThanPreparedGiveTheSameResult)
{
    for (int factor : { 2, 4 })
    {
        std::mt19937 rng(2);
        std::normal_distribution<float> noise(0.0f, 0.5f);
        Channels x(2, std::vector<float>(5000));
        for (auto& ch : x)
            for (auto& v : ch)
                v = noise(rng);

        auto pieces = makeLimiter(48000.0, factor, -3.0, 256);
        auto expected = x;
        for (int pos = 0; pos < 5000; pos += 250)
        {
            float* ptrs[] = { expected[0].data() + pos, expected[1].data() + pos };
            pieces.process(ptrs, 2, 250);
        }

        auto whole = makeLimiter(48000.0, factor, -3.0, 256);
        auto y = x;
        float* ptrs[] = { y[0].data(), y[1].data() };
        whole.process(ptrs, 2, 5000);

        EXPECT_EQ(y, expected) << "factor " << factor;
        EXPECT_EQ(whole.reductionDb, pieces.reductionDb);
    }
}

// Material whose true peak stays below the threshold leaves the limiter as it
// came, only delayed: bit-exactly at factor 1, on the fast path and on the full
// path alike. At factors 2 and 4 the stages are pure delays as well, so the
// output is exactly the oversampling filters' round trip, delayed by the
// stages.
TEST(TruePeakLimiter, PassesQuietMaterialUnchanged)
{
    for (int factor : { 1, 2, 4 })
    {
        SCOPED_TRACE(testing::Message() << "factor " << factor);
        auto limiter = makeLimiter(48000.0, factor, -3.0);
        const float threshold = limiter.mainStage.threshold;
        const int n = 48000;

        // First half: far below the threshold (fast path). Second half: true
        // peak 0.5 dB below the threshold, sample peaks far above the fast
        // path's bound threshold / maxFilterGain.
        Channels x(2, std::vector<float>((size_t) n));
        const double a = threshold * dbToGain(-0.5) / 3.0;
        for (int i = 0; i < n; ++i)
        {
            const double t = i / 48000.0;
            const double level = i < n / 2 ? 0.05 : 1.0;
            x[0][(size_t) i] = (float) (level * a * (std::sin(2 * kPi * 220 * t) + std::sin(2 * kPi * 1500 * t + 1) + std::sin(2 * kPi * 5100 * t + 2)));
            x[1][(size_t) i] = (float) (level * 3.0 * a * std::sin(2 * kPi * 700 * t + 0.3));
        }
        ASSERT_GT(3.0 * a * std::max(limiter.mainStage.maxFilterGain, limiter.finalStage.maxFilterGain), 2.0 * threshold);

        auto y = runLimiter(limiter, x, 512);
        Channels expected = x;
        int delay = limiter.getLatency();

        if (factor > 1)
        {
            juce::dsp::Oversampling<float> reference(2, factor == 2 ? 1 : 2,
                                                     juce::dsp::Oversampling<float>::filterHalfBandFIREquiripple,
                                                     false, true);
            reference.initProcessing(512);
            expected.assign(2, std::vector<float>(y[0].size(), 0.0f));
            std::copy(x[0].begin(), x[0].end(), expected[0].begin());
            std::copy(x[1].begin(), x[1].end(), expected[1].begin());

            for (size_t pos = 0; pos < expected[0].size(); pos += 512)
            {
                float* ptrs[] = { expected[0].data() + pos, expected[1].data() + pos };
                juce::dsp::AudioBlock<float> block(ptrs, 2, std::min<size_t>(512, expected[0].size() - pos));
                reference.processSamplesUp(block);
                reference.processSamplesDown(block);
            }

            delay = (limiter.mainStage.lookahead + limiter.mainStage.detectLatency) / factor
                    + limiter.finalStage.lookahead + limiter.finalStage.detectLatency;
        }

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(y[(size_t) ch][(size_t) (i + delay)], expected[(size_t) ch][(size_t) i])
                    << "channel " << ch << ", sample " << i;

        EXPECT_EQ(limiter.reductionDb, 0.0f);
        EXPECT_EQ(limiter.mainStage.minGain, 1.0f);
        EXPECT_EQ(limiter.finalStage.minGain, 1.0f);

        // And the round trip itself is close to a plain delay by the latency
        // (its fractional-delay compensation drifts in phase towards high
        // frequencies: under 1 % at 5 kHz).
        double worst = 0.0;
        const int latency = limiter.getLatency();
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 500; i < n; ++i)
                worst = std::max(worst, (double) std::abs(y[(size_t) ch][(size_t) (i + latency)] - x[(size_t) ch][(size_t) i]));
        EXPECT_LT(worst, 0.01 * threshold);
    }
}

// A single full-scale sample on a small pedestal (which makes the applied gain
// visible) with a -3 dB ceiling: the gain falls linearly over the 72-sample
// look-ahead to threshold / 1, exactly when the peak leaves the delay, and
// recovers with the 60 ms release, smoothed by the 72-sample moving average.
TEST(TruePeakLimiter, LinearAttackBeforeASinglePeakAndExponentialRelease)
{
    const double rate = 48000.0;
    auto mono = makeLimiter(rate, 1, -3.0, 512, 1);
    const double threshold = mono.mainStage.threshold;
    const int L = 72, latency = 88, at = 2000, n = 40000;
    const float pedestal = 0.05f;

    Channels x(1, std::vector<float>((size_t) n, pedestal));
    x[0][(size_t) at] = 1.0f;
    auto y = runLimiter(mono, x, 512);
    const int out = at + latency;

    auto applied = [&](int i) { return (double) y[0][(size_t) i] / pedestal; };
    const double g = threshold / 1.0;

    // The peak itself is brought to the threshold.
    EXPECT_LE(y[0][(size_t) out], threshold * (1.0 + 1e-6));
    EXPECT_NEAR(y[0][(size_t) out], threshold, 1e-4);
    EXPECT_NEAR(-20.0 * std::log10(g), mono.reductionDb, 1e-3);

    // Untouched before the ramp.
    for (int i = latency; i < out - L - 1; ++i)
        ASSERT_EQ(y[0][(size_t) i], pedestal) << i;

    // Linear ramp from 1 to g over the look-ahead: the needed gain enters the
    // window minimum 72 samples before the peak leaves the delay, and the
    // 72-sample moving average of that step reaches g one sample before the
    // peak (the minimum spans one sample more than the average). The
    // interpolated point 1/8 sample before the peak (about 0.975 of it) enters
    // the minimum one sample earlier and bends the ramp by at most
    // (1 - 0.72) / 72 = 0.004.
    for (int k = 1; k <= L + 1; ++k)
        EXPECT_NEAR(applied(out - k), g + (1.0 - g) * (k - 1) / L, 0.0045) << k << " samples before the peak";

    // Release: the minimum holds for the look-ahead after the peak, then the
    // gain recovers as 1 - (1 - g)(1 - c)^m with c = 1 - exp(-1 / (0.06 fs)),
    // seen through the moving average of the last 72 gains.
    const double decay = std::exp(-1.0 / (0.06 * rate));
    for (int j : { L, 200, 1000, 2880, 5000, 10000, 20000 })
    {
        double sum = 0.0;
        for (int m = j - L + 1; m <= j; ++m)
            sum += std::pow(decay, m);
        const double expected = 1.0 - (1.0 - g) * sum / L;
        EXPECT_NEAR(applied(out + j), expected, 1e-4 * (1.0 - g)) << j << " samples after the peak";
    }

    // About one time constant (2880 samples) after the hold, a third of the reduction remains.
    EXPECT_NEAR((1.0 - applied(out + L / 2 + 2880)) / (1.0 - g), std::exp(-1.0), 0.01);
}

// Near 1 a release step falls below the float resolution of the gain; the
// release must still end at exactly 1, so that quiet material passes
// unchanged again and takes the fast path.
TEST(TruePeakLimiter, ReleaseEndsAtUnityGain)
{
    for (int factor : { 1, 2, 4 })
    {
        SCOPED_TRACE(testing::Message() << "factor " << factor);
        auto limiter = makeLimiter(48000.0, factor, -3.0, 512, 1);
        const int n = 96000;
        Channels x(1, std::vector<float>((size_t) n, 0.05f));
        x[0][1000] = 1.0f;
        auto y = runLimiter(limiter, x, 512, false);

        ASSERT_GT(limiter.reductionDb, 2.5f);
        EXPECT_EQ(limiter.mainStage.gain, 1.0f);
        EXPECT_EQ(limiter.mainStage.ringSum, (double) limiter.mainStage.lookahead);
        EXPECT_EQ(limiter.finalStage.gain, 1.0f);

        if (factor == 1)
        {
            for (int i = n - 24000; i < n; ++i)
                ASSERT_EQ(y[0][(size_t) i], 0.05f) << i;
        }
    }
}

// A quarter-rate sine at 45 degrees has every sample at 0.707 of its
// amplitude: a sample-peak limiter would let it through, the true-peak limiter
// limits its amplitude to the threshold, or a little under it where the
// standard's own meter (Annex 2) reads this sine higher than it is.
TEST(TruePeakLimiter, QuarterRateSineAtFortyFiveDegreesIsLimitedByItsAmplitude)
{
    for (int factor : { 1, 2, 4 })
    {
        SCOPED_TRACE(testing::Message() << "factor " << factor);
        auto limiter = makeLimiter(48000.0, factor, -3.0);
        const double threshold = limiter.mainStage.threshold;
        const double amplitude = 0.95; // samples at 0.672, below the threshold 0.702..0.704
        ASSERT_LT(amplitude * std::sqrt(0.5), threshold);

        Channels x(2, sine(48000.0, 12000.0, amplitude, kPi / 4, 48000));
        x[1] = sine(48000.0, 12000.0, amplitude, 3 * kPi / 4, 48000);

        // 20 ms fades: an abrupt start or end would overshoot between the samples.
        for (auto& ch : x)
            for (int i = 0; i < 960; ++i)
            {
                const auto fade = (float) (0.5 - 0.5 * std::cos(kPi * i / 960.0));
                ch[(size_t) i] *= fade;
                ch[ch.size() - 1 - (size_t) i] *= fade;
            }
        auto y = runLimiter(limiter, x, 512);

        double samplePeak = 0.0;
        for (int i = 24000; i < 48000; ++i)
            samplePeak = std::max(samplePeak, (double) std::abs(y[0][(size_t) i]));

        // Samples at 0.707 of an amplitude at which the meters read the threshold.
        Channels unit(1, sine(48000.0, 12000.0, 1.0, kPi / 4, 4800));
        for (int i = 0; i < 960; ++i)
            unit[0][(size_t) i] *= (float) (0.5 - 0.5 * std::cos(kPi * i / 960.0));
        const auto reading = std::max(1.0, test::measureAnnex2TruePeak(unit));
        EXPECT_NEAR(samplePeak / std::sqrt(0.5), threshold / reading, 0.003 * threshold);
        EXPECT_LT(gainToDb(measureTruePeak(y, 48000.0)), -3.0);
        EXPECT_NEAR(limiter.reductionDb, gainToDb(amplitude * reading / threshold), 0.05);
    }
}

// After reset() nothing of the previous audio or gain remains: the output is
// silent for the latency (at factors 2 and 4 up to the linear-phase pre-echo
// of the oversampling filters, which reaches back from the delayed signal),
// then follows the input at unity gain.
TEST(TruePeakLimiter, ResetGivesSilenceForTheLatency)
{
    for (int factor : { 1, 2, 4 })
    {
        SCOPED_TRACE(testing::Message() << "factor " << factor);
        auto limiter = makeLimiter(48000.0, factor, -3.0);

        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        Channels loud(2, std::vector<float>(20000));
        for (auto& ch : loud)
            for (auto& v : ch)
                v = noise(rng);
        runLimiter(limiter, loud, 512, false);
        ASSERT_GT(limiter.reductionDb, 3.0f);

        limiter.reset();
        EXPECT_EQ(limiter.reductionDb, 0.0f);

        Channels x(2, sine(48000.0, 1000.0, 0.5, 0.0, 10000));
        auto y = runLimiter(limiter, x, 512, false);
        const int latency = limiter.getLatency();

        // The stages' own delay is exact silence; within the filters' reach
        // before the latency only a faint pre-echo of the new signal.
        const int exact = factor == 1 ? latency
                                      : (limiter.mainStage.lookahead + limiter.mainStage.detectLatency) / factor
                                            + limiter.finalStage.lookahead + limiter.finalStage.detectLatency;
        for (int ch = 0; ch < 2; ++ch)
        {
            for (int i = 0; i < exact; ++i)
                ASSERT_EQ(y[(size_t) ch][(size_t) i], 0.0f) << i;
            for (int i = exact; i < latency; ++i)
                ASSERT_LT(std::abs(y[(size_t) ch][(size_t) i]), 0.002f) << i;
            for (int i = latency; i < 10000; ++i)
            {
                if (factor == 1)
                    ASSERT_EQ(y[(size_t) ch][(size_t) i], x[(size_t) ch][(size_t) (i - latency)]) << i;
                else
                    ASSERT_NEAR(y[(size_t) ch][(size_t) i], x[(size_t) ch][(size_t) (i - latency)], 0.01f) << i;
            }
        }

        EXPECT_EQ(limiter.reductionDb, 0.0f);
    }
}

// ---------------------------------------------------------------------------
// Hard material against the independent meter.

struct Material
{
    std::string name;
    Channels channels;
};

std::vector<Material> hardMaterial(double rate, const test::TempDir& dir, double ceilingDb)
{
    const int n = (int) (1.5 * rate);
    std::vector<Material> all;

    auto stereo = [&](const std::string& name, std::vector<float> left, std::vector<float> right) {
        all.push_back({ name, Channels { std::move(left), std::move(right) } });
    };

    // Full-scale square waves: every edge overshoots between the samples.
    auto square = [&](double freq, double phase) {
        std::vector<float> x((size_t) n);
        for (int i = 0; i < n; ++i)
            x[(size_t) i] = std::sin(2.0 * kPi * freq * i / rate + phase) >= 0.0 ? 1.0f : -1.0f;
        return x;
    };
    stereo("square", square(997.0, 0.1), square(3001.0, 0.7));
    stereo("square", square(rate / 6.0, 0.3), square(rate / 4.0, 0.5));
    stereo("square", square(441.0, 0.0), square(rate / 10.0 + 3.0, 0.0));

    // Clicks: single full-scale samples, pairs and alternating bursts, on
    // silence and on a quiet tone.
    {
        std::vector<float> a((size_t) n, 0.0f), b = sine(rate, 1000.0, 0.1, 0.0, n);
        const std::vector<std::vector<float>> shapes = {
            { 1.0f }, { -1.0f }, { 1.0f, -1.0f }, { 1.0f, 1.0f }, { 1.0f, -1.0f, 1.0f, -1.0f, 1.0f }, { -1.0f, 1.0f, 1.0f, -1.0f },
        };
        int k = 0;
        for (int pos = 1000; pos + 8 < n; pos += 1777, ++k)
        {
            const auto& s = shapes[(size_t) k % shapes.size()];
            for (size_t j = 0; j < s.size(); ++j)
            {
                a[(size_t) pos + j] = s[j];
                b[(size_t) pos + 3 + j] = s[j];
            }
        }
        stereo("clicks", a, b);
    }

    // Sines near a quarter of the rate at several phases, one slowly sweeping
    // through all phases, at 0 dBFS and +6 dBFS.
    for (double amplitude : { 1.0, 2.0 })
    {
        stereo("sine fs/4", sine(rate, rate / 4, amplitude, 0.0, n), sine(rate, rate / 4, amplitude, kPi / 4, n));
        stereo("sine fs/4", sine(rate, rate / 4, amplitude, kPi / 8, n), sine(rate, rate / 4, amplitude, 3 * kPi / 8, n));
        stereo("sine fs/4", sine(rate, rate / 4 + 1.7, amplitude, 0.2, n), sine(rate, rate / 4 - 13.0, amplitude, 1.1, n));
    }

    // Sines near half the rate at several phases (their samples beat slowly
    // below the true peak).
    for (double amplitude : { 1.0, 2.0 })
    {
        stereo("sine fs/2", sine(rate, rate / 2 - 3.0, amplitude, 0.0, n), sine(rate, rate / 2 - 11.0, amplitude, 1.0, n));
        stereo("sine fs/2", sine(rate, 0.45 * rate, amplitude, 0.3, n), sine(rate, 0.48 * rate, amplitude, 2.0, n));
        stereo("sine fs/2", sine(rate, 0.49 * rate, amplitude, kPi / 4, n), sine(rate, 0.47 * rate + 0.5, amplitude, 0.0, n));
    }

    // Dense clipped noise: white noise, lightly to heavily hard-clipped at
    // full scale, then raised by 0, 6 or 12 dB.
    {
        std::mt19937 rng(11);
        std::normal_distribution<float> gauss(0.0f, 1.0f);
        for (float drive : { 0.7f, 1.5f, 3.0f })
            for (double levelDb : { 0.0, 6.0, 12.0 })
            {
                const auto level = (float) dbToGain(levelDb);
                std::vector<float> a((size_t) n), b((size_t) n);
                for (int i = 0; i < n; ++i)
                {
                    a[(size_t) i] = level * juce::jlimit(-1.0f, 1.0f, drive * gauss(rng));
                    b[(size_t) i] = level * juce::jlimit(-1.0f, 1.0f, drive * gauss(rng));
                }
                stereo("clipped noise", a, b);
            }
    }

    // Clipped pink noise, and a dense music-like bed: detuned saw chords and
    // noise, hard-clipped (as a mastered jingle is) and raised 0 or 9 dB.
    {
        std::mt19937 rng(17);
        std::normal_distribution<float> gauss(0.0f, 1.0f);
        for (double levelDb : { 0.0, 9.0 })
        {
            const auto level = (float) dbToGain(levelDb);
            std::vector<float> pink[2], bed[2];
            for (int c = 0; c < 2; ++c)
            {
                // Pink by a sum of one-pole filtered noises (about -3 dB per octave).
                double b0 = 0, b1 = 0, b2 = 0;
                pink[c].resize((size_t) n);
                bed[c].resize((size_t) n);
                for (int i = 0; i < n; ++i)
                {
                    const double w = gauss(rng);
                    b0 = 0.99765 * b0 + w * 0.0990460;
                    b1 = 0.96300 * b1 + w * 0.2965164;
                    b2 = 0.57000 * b2 + w * 1.0526913;
                    pink[c][(size_t) i] = level * juce::jlimit(-1.0f, 1.0f, (float) (b0 + b1 + b2 + w * 0.1848) * 0.8f);

                    double chord = 0.0;
                    for (double f : { 110.0, 138.6, 164.8, 220.0, 329.6, 440.0 })
                    {
                        const double phase = std::fmod(f * (1.0 + 0.002 * c) * i / rate, 1.0);
                        chord += 0.3 * (2.0 * phase - 1.0);
                    }
                    bed[c][(size_t) i] = level * juce::jlimit(-1.0f, 1.0f, (float) (chord + 0.4 * w));
                }
            }
            stereo("clipped pink", pink[0], pink[1]);
            stereo("music bed", bed[0], bed[1]);
        }
    }

    // Speech with its sample peak 12 dB above the ceiling.
    {
        auto file = test::makeSpeech(dir, "speech-" + juce::String((int) rate) + ".wav",
                                     "-r " + std::to_string((int) rate) + " -c 2 -e floating-point -b 32");
        auto audio = test::readAudio(file);
        float peak = 0.0f;
        for (const auto& ch : audio.channels)
            for (float v : ch)
                peak = std::max(peak, std::abs(v));
        const auto gain = (float) (dbToGain(ceilingDb + 12.0) / peak);
        for (auto& ch : audio.channels)
            for (auto& v : ch)
                v *= gain;
        // A slightly different right channel: delayed and inverted.
        auto right = audio.channels[0];
        std::rotate(right.rbegin(), right.rbegin() + 7, right.rend());
        for (auto& v : right)
            v = -v;
        stereo("speech +12 dB", audio.channels[0], right);
    }

    return all;
}

// The limiter's promise, checked with libebur128's BS.1770-4 true-peak meter
// and with the standard's own filter (Annex 2; it reads dense, bright
// material up to about 0.1 dB higher) on material that is hard for them, at
// a -3 dB ceiling: whatever it is, both read at most the ceiling (with
// 0.02 dB for the meters themselves).
TEST(TruePeakLimiter, HardMaterialAgainstAnIndependentTruePeakMeter)
{
    const double ceilingDb = -3.0;
    test::TempDir dir;

    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        const auto material = hardMaterial(rate, dir, ceilingDb);

        for (int factor : { 1, 2, 4 })
        {
            std::map<std::string, double> excess;

            for (const auto& m : material)
            {
                auto limiter = makeLimiter(rate, factor, ceilingDb, 512);
                auto y = runLimiter(limiter, m.channels, 512);
                auto over = gainToDb(std::max(measureTruePeak(y, rate), test::measureAnnex2TruePeak(y))) - ceilingDb;
                auto it = excess.find(m.name);
                excess[m.name] = it == excess.end() ? over : std::max(it->second, over);
            }

            for (const auto& [name, over] : excess)
            {
                std::printf("%6.0f Hz  x%d  %-14s true peak %+.3f dB re ceiling\n", rate, factor, name.c_str(), over);
                EXPECT_LE(over, 0.02) << name << ", " << rate << " Hz, factor " << factor;
            }
        }
    }
}


// The meter that reports a render's true peak: a quarter-rate sine at 45
// degrees has samples at 0.707 and peaks of 1.0 between them (libebur128's
// filter, not normalised, reads a little over 1 there); dense noise and
// that sine at every rate class against libebur128 itself, and with both
// filters against the higher of libebur128 and an independent Annex 2
// meter; block sizes do not matter.
TEST(TruePeakMeter, ReadsWhatTheReferenceMeterReads)
{
    std::mt19937 random(7);
    std::normal_distribution<float> gauss(0.0f, 0.25f);

    for (double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        const int n = (int) rate;
        Channels sine(2, std::vector<float>((size_t) n)), noise(2, std::vector<float>((size_t) n));
        for (int i = 0; i < n; ++i)
        {
            sine[0][(size_t) i] = (float) std::sin(kPi / 2.0 * i + kPi / 4.0);
            sine[1][(size_t) i] = 0.5f * sine[0][(size_t) i];
            for (auto& ch : noise)
                ch[(size_t) i] = gauss(random);
        }

        // The meter passes over stretches that cannot beat its reading so far:
        // here a click at 0.8 first, quiet noise, then a quarter-rate sine
        // whose samples stay at 0.64 but whose peaks between them reach 0.9,
        // then the noise again.
        Channels late(2, std::vector<float>((size_t) n));
        for (int i = 0; i < n; ++i)
        {
            const bool tone = i >= n / 2 && i < n / 2 + 3000;
            late[0][(size_t) i] = tone ? (float) (0.9 * std::sin(kPi / 2.0 * i + kPi / 4.0)) : 0.05f * noise[0][(size_t) i];
            late[1][(size_t) i] = i == 100 ? 0.8f : 0.05f * noise[1][(size_t) i];
        }

        for (const auto* signal : { &sine, &noise, &late })
            for (int block : { 1, 7, 4096, n })
            {
                TruePeakMeter meter(2, rate);
                for (int at = 0; at < n; at += block)
                {
                    const float* channels[] = { (*signal)[0].data() + at, (*signal)[1].data() + at };
                    meter.add(channels, std::min(block, n - at));
                }

                TruePeakMeter both(2, rate, TruePeakMeter::Filters::both);
                for (int at = 0; at < n; at += block)
                {
                    const float* channels[] = { (*signal)[0].data() + at, (*signal)[1].data() + at };
                    both.add(channels, std::min(block, n - at));
                }

                SCOPED_TRACE(testing::Message() << rate << " Hz, " << (signal == &sine ? "sine" : signal == &noise ? "noise" : "late peak")
                                                << ", blocks of " << block);
                EXPECT_NEAR(gainToDb(meter.peak()), gainToDb(measureTruePeak(*signal, rate)), 0.001);
                // With the standard's filter as well: the higher reading.
                EXPECT_NEAR(gainToDb(both.peak()),
                            gainToDb(std::max(measureTruePeak(*signal, rate), test::measureAnnex2TruePeak(*signal))), 0.001);

                if (signal == &sine)
                {
                    EXPECT_NEAR(meter.peak(), rate < 192000.0 ? 1.0 : std::sqrt(0.5), 0.03);
                }
            }
    }
}

} // namespace
} // namespace larimo
