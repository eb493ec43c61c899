// The 70 Hz high-pass against the analytic response of a second-order
// Butterworth high-pass: |H(f)|^2 = 1 / (1 + (fc/f)^4) (bilinear warping is
// negligible this far below Nyquist).

#include "dsp/Biquad.h"
#include "dsp/FractionalDelay.h"
#include "dsp/HighPass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

// Steady-state gain in dB of a sine through the filter, measured as the RMS
// ratio over whole periods after the transient has died away.
double measuredGainDb(double sampleRate, double frequency)
{
    larimo::HighPass hp;
    hp.prepare(sampleRate, 1);

    const int settle = (int) (sampleRate * 1.0);
    const int periods = std::max(10, (int) std::round(frequency * 0.5));
    const int measure = (int) std::round(periods * sampleRate / frequency);
    std::vector<float> x((size_t) (settle + measure));

    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (float) (0.5 * std::sin(2.0 * M_PI * frequency * (double) i / sampleRate));

    std::vector<float> y = x;
    float* channels[] = { y.data() };
    hp.process(channels, 1, (int) y.size());

    double inPower = 0.0, outPower = 0.0;
    for (size_t i = (size_t) settle; i < x.size(); ++i)
    {
        inPower += (double) x[i] * x[i];
        outPower += (double) y[i] * y[i];
    }
    return 10.0 * std::log10(outPower / inPower);
}

double butterworthDb(double f)
{
    return -10.0 * std::log10(1.0 + std::pow(70.0 / f, 4.0));
}

} // namespace

TEST(HighPass, MatchesTheButterworthResponseAtEveryRate)
{
    for (double rate : { 8000.0, 44100.0, 48000.0, 192000.0 })
    {
        SCOPED_TRACE(rate);
        EXPECT_NEAR(measuredGainDb(rate, 70.0), -3.01, 0.05);           // the corner
        EXPECT_NEAR(measuredGainDb(rate, 35.0), butterworthDb(35.0), 0.1);  // -12.3 dB an octave below
        EXPECT_NEAR(measuredGainDb(rate, 1000.0), 0.0, 0.01);          // speech passes
    }
}

TEST(HighPass, RemovesDcCompletely)
{
    larimo::HighPass hp;
    hp.prepare(48000.0, 2);
    std::vector<float> left(48000 * 2, 0.5f), right(48000 * 2, -0.25f);
    float* channels[] = { left.data(), right.data() };
    hp.process(channels, 2, (int) left.size());

    EXPECT_NEAR(left.back(), 0.0f, 1e-6f);
    EXPECT_NEAR(right.back(), 0.0f, 1e-6f);
    EXPECT_NEAR(left.front(), 0.5f * (float) hp.b0, 1e-7f);  // first sample: b0 x
}

TEST(HighPass, PrepareClearsTheStateSoARepeatPassIsIdentical)
{
    std::vector<float> input(4800);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = (float) std::sin(0.01 * (double) i) + (i % 100 == 0 ? 0.5f : 0.0f);

    larimo::HighPass hp;
    auto first = input, second = input;
    float* a[] = { first.data() };
    float* b[] = { second.data() };

    hp.prepare(44100.0, 1);
    hp.process(a, 1, 1000);  // in two blocks: the state carries across
    float* aTail[] = { first.data() + 1000 };
    hp.process(aTail, 1, (int) first.size() - 1000);

    hp.prepare(44100.0, 1);
    hp.process(b, 1, (int) second.size());

    EXPECT_EQ(first, second);
}

// Phase delays in samples, measured on a steady sine by projecting input and
// output on sine and cosine: the high-pass against the analytic Butterworth
// phase, atan(sqrt(2) (fc/f) / (1 - (fc/f)^2)), which leads the input; a
// fractional delay against the delay it was set to.
namespace
{

template <typename Filter>
double measuredPhaseDelay(double sampleRate, double frequency, Filter&& filter)
{
    const int n = (int) sampleRate;
    std::vector<float> x((size_t) n);
    for (int i = 0; i < n; ++i)
        x[(size_t) i] = (float) (0.5 * std::sin(2.0 * M_PI * frequency * i / sampleRate));
    auto y = x;
    float* channels[] = { y.data() };
    filter(channels, n);

    // The phase of each over the second half, whole periods.
    const auto phase = [&](const std::vector<float>& s) {
        double re = 0.0, im = 0.0;
        const int periods = (int) std::floor(0.5 * n * frequency / sampleRate);
        const int count = (int) std::round(periods * sampleRate / frequency);
        for (int i = n - count; i < n; ++i)
        {
            re += s[(size_t) i] * std::cos(2.0 * M_PI * frequency * i / sampleRate);
            im += s[(size_t) i] * std::sin(2.0 * M_PI * frequency * i / sampleRate);
        }
        return std::atan2(re, im);
    };

    return -(phase(y) - phase(x)) / (2.0 * M_PI * frequency / sampleRate);
}

} // namespace

TEST(PhaseDelay, HighPassLeadsAsAButterworthAndTheFractionalDelayLagsAsSet)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (double frequency : { 500.0, 1500.0, 4000.0 })
        {
            SCOPED_TRACE(std::to_string(rate) + " Hz rate, " + std::to_string(frequency) + " Hz");
            larimo::HighPass hp;
            hp.prepare(rate, 1);
            const double r = 70.0 / frequency;
            const double analytic = -std::atan(std::sqrt(2.0) * r / (1.0 - r * r)) / (2.0 * M_PI * frequency / rate);
            const double formula = larimo::phaseDelaySamples(hp.b0, hp.b1, hp.b2, hp.a1, hp.a2, frequency, rate);
            EXPECT_NEAR(measuredPhaseDelay(rate, frequency, [&](float* const* x, int n) { hp.process(x, 1, n); }), analytic,
                        0.02 * std::abs(analytic) + 0.002);
            EXPECT_NEAR(formula, analytic, 0.02 * std::abs(analytic) + 0.002);

            for (double d : { 0.5, 0.9, 1.4 })
            {
                larimo::FractionalDelay delay;
                delay.prepare(1, d);
                EXPECT_NEAR(measuredPhaseDelay(rate, frequency, [&](float* const* x, int n) { delay.process(x, 1, n); }), d,
                            frequency / rate * 0.5)
                    << "delay " << d;
            }
        }
}
