// The 70 Hz high-pass against the analytic response of a second-order
// Butterworth high-pass: |H(f)|^2 = 1 / (1 + (fc/f)^4) (bilinear warping is
// negligible this far below Nyquist).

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
