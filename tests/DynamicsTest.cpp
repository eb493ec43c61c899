// The voice compressor and the soft gate: static curve, envelopes, look-ahead,
// hold and release, adaptive thresholds.

#include "dsp/SoftGate.h"
#include "dsp/VoiceCompressor.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cmath>
#include <vector>

namespace larimo
{
namespace
{

constexpr double kRate = 48000.0;

float fromDb(double db)
{
    return (float) std::pow(10.0, db / 20.0);
}

// Runs `numSamples` of a constant value on `numChannels` channels through a
// block, in blocks of 256, and returns the last output sample of channel 0.
template <typename Block>
float runConstant(Block& block, float value, int numChannels, int numSamples)
{
    std::vector<std::vector<float>> buffers((size_t) numChannels, std::vector<float>(256));
    std::vector<float*> channels;
    for (auto& b : buffers)
        channels.push_back(b.data());

    float last = 0.0f;
    for (int done = 0; done < numSamples; done += 256)
    {
        const int n = std::min(256, numSamples - done);
        for (auto& b : buffers)
            std::fill(b.begin(), b.end(), value);
        block.process(channels.data(), numChannels, n);
        last = buffers[0][(size_t) n - 1];
    }
    return last;
}

// ---------------------------------------------------------------------------
// Compressor.

TEST(VoiceCompressor, StaticCurve)
{
    // Threshold -26 dB, 8 dB knee (h = 4), reduction worked by hand:
    // none up to 4 dB below the threshold, slope * (over + 4)^2 / 16 across the
    // knee, slope * over above it, slope = 1 - 1 / ratio.
    struct Case
    {
        float overDb, ratio, reductionDb;
    } cases[] = {
        { -10.0f, 3.0f, 0.0f },
        { -4.0f, 3.0f, 0.0f },
        { 0.0f, 3.0f, 0.6666667f },  // middle of the knee: slope * h / 4
        { 2.0f, 3.0f, 1.5f },         // (2/3) * 36 / 16
        { 4.0f, 3.0f, 2.6666667f },   // top of the knee: slope * h
        { 20.0f, 3.0f, 13.333333f },
        { 10.0f, 2.0f, 5.0f },
        { 20.0f, 1.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.overDb << " dB over, ratio " << c.ratio);
        VoiceCompressor comp;
        comp.prepare(kRate);
        comp.ratio = c.ratio;

        // A constant level on both channels (linked), long enough for the slow envelope.
        const float x = fromDb(-26.0 + c.overDb);
        const float out = runConstant(comp, x, 2, (int) (3 * kRate));

        EXPECT_NEAR(20.0 * std::log10(out / x), -c.reductionDb, 0.01);
        EXPECT_NEAR(comp.maxReductionDb, c.reductionDb, 0.01);
    }
}

TEST(VoiceCompressor, RatioOneNeverReducesAndAppliesMakeUp)
{
    VoiceCompressor comp;
    comp.prepare(kRate);
    comp.ratio = 1.0f;
    comp.makeupGain = 1.5f;

    // Loud, varying material up to full scale.
    juce::Random random(7);
    std::vector<float> input((size_t) kRate);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = (2.0f * random.nextFloat() - 1.0f) * (i % 9600 < 4800 ? 1.0f : 0.05f);

    auto left = input, right = input;
    float* channels[] = { left.data(), right.data() };
    comp.process(channels, 2, (int) input.size());

    // The first decision comes at the 8th sample and the gain then ramps over 8 samples.
    for (size_t i = 0; i < input.size(); ++i)
    {
        ASSERT_GE(std::abs(left[i]), std::abs(input[i])) << "at " << i;
        if (i < 7)
        {
            ASSERT_EQ(left[i], input[i]);
        }
        if (i >= 14)
        {
            ASSERT_EQ(left[i], 1.5f * input[i]) << "at " << i;
        }
    }
    EXPECT_EQ(right, left);
    EXPECT_EQ(comp.maxReductionDb, 0.0f);
}

TEST(VoiceCompressor, DetectorHasA10msTimeConstant)
{
    VoiceCompressor comp;
    comp.prepare(kRate);
    runConstant(comp, 0.5f, 2, 480);
    EXPECT_NEAR(comp.meanSquare, 0.25 * (1.0 - std::exp(-1.0)), 0.25 * 1e-4);
}

TEST(VoiceCompressor, FastAndSlowEnvelopes)
{
    // With an instantaneous detector a constant level 20 dB over the threshold
    // asks for r = 13.33 dB at every decision, and silence for 0: each envelope
    // is then a plain exponential on its own time constant, sampled every 8 samples.
    VoiceCompressor comp;
    comp.prepare(kRate);
    comp.detectorCoeff = 1.0f;
    const double r = 20.0 * 2.0 / 3.0;
    const float x = fromDb(-26.0 + 20.0);

    // Attack: fast 6 ms (288 samples), slow 180 ms (8640 samples).
    runConstant(comp, x, 2, 288);
    EXPECT_NEAR(comp.fastReductionDb, r * (1.0 - std::exp(-1.0)), 0.01);
    EXPECT_NEAR(comp.slowReductionDb, r * (1.0 - std::exp(-288.0 / 8640.0)), 0.01);
    EXPECT_NEAR(comp.targetGain, std::pow(10.0, -comp.fastReductionDb / 20.0), 1e-6);

    runConstant(comp, x, 2, 8640 - 288);
    EXPECT_NEAR(comp.slowReductionDb, r * (1.0 - std::exp(-1.0)), 0.01);
    EXPECT_NEAR(comp.fastReductionDb, r, 0.01);

    runConstant(comp, x, 2, (int) (4 * kRate) - 8640);
    EXPECT_NEAR(comp.fastReductionDb, r, 1e-3);
    EXPECT_NEAR(comp.slowReductionDb, r, 1e-3);
    EXPECT_NEAR(comp.maxReductionDb, r, 1e-3);

    // Release: fast 90 ms (4320 samples), slow 650 ms (31200 samples); the larger one is applied.
    runConstant(comp, 0.0f, 2, 4320);
    EXPECT_NEAR(comp.fastReductionDb, r * std::exp(-1.0), 0.01);
    EXPECT_NEAR(comp.slowReductionDb, r * std::exp(-4320.0 / 31200.0), 0.01);
    EXPECT_NEAR(comp.targetGain, std::pow(10.0, -comp.slowReductionDb / 20.0), 1e-6);

    runConstant(comp, 0.0f, 2, 31200 - 4320);
    EXPECT_NEAR(comp.slowReductionDb, r * std::exp(-1.0), 0.01);
    EXPECT_NEAR(comp.fastReductionDb, r * std::exp(-31200.0 / 4320.0), 0.01);
    EXPECT_NEAR(comp.maxReductionDb, r, 1e-3);
}

// ---------------------------------------------------------------------------
// Gate.

TEST(SoftGate, LookAheadDelaysTheAudioExactly)
{
    // 10 ms, rounded half away from zero: 220.5 samples at 22050 Hz become 221.
    const std::pair<double, int> cases[] = { { 48000.0, 480 }, { 44100.0, 441 }, { 22050.0, 221 }, { 8000.0, 80 } };

    for (const auto& [rate, expected] : cases)
    {
        SCOPED_TRACE(rate);
        SoftGate gate;
        gate.prepare(rate, 2);
        EXPECT_EQ(gate.lookahead, expected);

        std::vector<float> left((size_t) expected + 200, 0.0f), right = left;
        left[0] = 0.5f;
        right[0] = -0.25f;
        float* channels[] = { left.data(), right.data() };
        gate.process(channels, 2, (int) left.size());

        for (size_t i = 0; i < left.size(); ++i)
        {
            ASSERT_EQ(left[i], i == (size_t) expected ? 0.5f : 0.0f) << "at " << i;
            ASSERT_EQ(right[i], i == (size_t) expected ? -0.25f : 0.0f) << "at " << i;
        }
    }
}

TEST(SoftGate, HoldsThenReleasesOnTheDecisionGrid)
{
    for (double rate : { 48000.0, 44100.0 })
    {
        SCOPED_TRACE(rate);
        SoftGate gate;  // fixed thresholds: open -50 dB, close -55 dB, range -24 dB
        gate.prepare(rate, 1);

        // -20 dB for about half a second (a whole number of decision blocks), then silence.
        const int onset = 8 * (int) (rate / 16.0);
        runConstant(gate, 0.1f, 1, onset);
        ASSERT_EQ(gate.gain, 1.0f);

        // Expected, from the rules: the 5 ms mean-square detector falls from 0.01
        // as (1 - c)^n; the first decision (every 8th sample) at or below -55 dB
        // starts the hold; the gate closes at the decision where the hold counter,
        // stepping down by 8 from its full value, is no longer above 8; the range
        // is then crossed in ceil(release / 8) decisions.
        const double c = 1.0 - std::exp(-1.0 / (0.005 * rate));
        const auto below = (int) std::ceil(std::log(std::pow(10.0, -5.5) / 0.01) / std::log(1.0 - c));
        const int firstBelowDecision = 8 * ((below + 7) / 8);
        const auto holdSamples = (int) std::lround(0.3 * rate);
        const int closingDecision = firstBelowDecision + 8 * ((holdSamples + 7) / 8 - 1);
        const auto releaseDecisions = (int) std::ceil(0.25 * rate / 8.0);
        // The gain ramp to a decision's target ends 7 samples after it.
        const int closed = closingDecision + 8 * (releaseDecisions - 1) + 7;
        const float closedGain = fromDb(-24.0);

        int firstReduced = -1, firstClosed = -1;
        float x = 0.0f;
        float* channels[] = { &x };
        for (int n = 1; n <= closed + 1000; ++n)
        {
            x = 0.0f;
            gate.process(channels, 1, 1);
            if (firstReduced < 0 && gate.gain < 1.0f)
                firstReduced = n;
            if (firstClosed < 0 && std::abs(gate.gain - closedGain) < 2e-6f)
                firstClosed = n;
        }

        EXPECT_EQ(firstReduced, closingDecision);
        EXPECT_NEAR(firstClosed, closed, 8);
        EXPECT_NEAR(gate.gain, closedGain, 1e-6);
        EXPECT_FALSE(gate.isOpen);
        // About 300 ms of hold and 250 ms of release.
        EXPECT_NEAR((closingDecision - firstBelowDecision) / rate, 0.3, 0.001);
        EXPECT_NEAR((firstClosed - closingDecision) / rate, 0.25, 0.001);
    }
}

TEST(SoftGate, AdaptiveThresholdsFollowTheFloorWithinLimits)
{
    // A steady level becomes the floor (rising 1 dB per second from -80 dB);
    // the gate opens 9 dB above it and closes 5 dB below that, the opening
    // threshold held within -66 ... -44 dB.
    struct Case
    {
        double levelDb;
        float openDb, closeDb;
    } cases[] = { { -70.0, -61.0f, -66.0f }, { -40.0, -44.0f, -49.0f }, { -90.0, -66.0f, -71.0f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.levelDb);
        SoftGate gate;
        gate.adaptiveThresholds = true;
        gate.prepare(kRate, 1);
        runConstant(gate, fromDb(c.levelDb), 1, (int) (45 * kRate));

        EXPECT_NEAR(gate.floorDb, c.levelDb, 0.05);
        EXPECT_NEAR(gate.openThresholdDb, c.openDb, 0.05);
        EXPECT_NEAR(gate.closeThresholdDb, c.closeDb, 0.05);

        if (c.levelDb == -70.0)
        {
            // The steady floor itself is gated; -60 dB opens it again, -62 dB does not.
            EXPECT_FALSE(gate.isOpen);
            auto opening = gate, staying = gate;
            runConstant(opening, fromDb(-60.0), 1, (int) (0.2 * kRate));
            runConstant(staying, fromDb(-62.0), 1, (int) (0.2 * kRate));
            EXPECT_TRUE(opening.isOpen);
            EXPECT_EQ(opening.gain, 1.0f);
            EXPECT_FALSE(staying.isOpen);
            EXPECT_NEAR(staying.gain, fromDb(-24.0), 1e-6);

            // The floor rises by 1 dB per second under a louder signal.
            auto rising = gate;
            runConstant(rising, fromDb(-50.0), 1, (int) (2 * kRate));
            EXPECT_NEAR(rising.floorDb, -68.0, 0.05);
        }

        if (c.levelDb == -40.0)
        {
            // It falls by 1.6 % of the distance per decision: with an instantaneous
            // detector and a drop to -70 dB, -70 + 30 * 0.984^60 after 10 ms.
            auto falling = gate;
            falling.detectorCoeff = 1.0f;
            runConstant(falling, fromDb(-70.0), 1, 480);
            EXPECT_NEAR(falling.floorDb, -70.0 + 30.0 * std::pow(0.984, 60.0), 0.02);
        }
    }
}

TEST(SoftGate, SilenceClosesToTheRange)
{
    struct Case
    {
        const char* name;
        float rangeDb;
        bool adaptive;
    } cases[] = { { "live set-up", -18.0f, true }, { "defaults", -24.0f, false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SoftGate gate;
        gate.rangeDb = c.rangeDb;
        gate.adaptiveThresholds = c.adaptive;
        gate.prepare(kRate, 2);

        // Hold (300 ms) and release (250 ms) are over within a second.
        runConstant(gate, 0.0f, 2, (int) kRate);
        EXPECT_FALSE(gate.isOpen);
        EXPECT_NEAR(gate.gainDb, c.rangeDb, 1e-4);
        EXPECT_NEAR(gate.gain, fromDb(c.rangeDb), 1e-6);
    }
}

} // namespace
} // namespace larimo
