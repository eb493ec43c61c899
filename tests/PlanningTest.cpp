// The engine's plans from per-frame data whose right answers can be worked out
// by hand: gate curve, noise depth, expander, output gain and clipper threshold.

#include "engine/passes/Passes.h"

#include <gtest/gtest.h>

using namespace larimo;
using namespace larimo::engine;

namespace
{

// A run context without a file: the per-frame products are set by the test.
struct Plan
{
    EnhanceSettings settings;
    EnhanceResult result;
    std::atomic<bool> cancel { false };
    ProgressCallback progress;
    MeterCallback meter;
    RunContext run { settings, progress, cancel, meter, result };

    explicit Plan(int frames)
    {
        run.sampleRate = 48000.0;
        run.hop = 480;
        run.frames = frames;
        run.frameLevelDb.assign((size_t) frames, -70.0f);
        run.activeMask.assign((size_t) frames, 0);
        run.steadyMask.assign((size_t) frames, 0);
        run.paddedSpeechMask.assign((size_t) frames, 0);
        run.noiseFloorDb = -70.0f;
    }

    void word(int first, int end)
    {
        for (int i = first; i < end; ++i)
        {
            run.frameLevelDb[(size_t) i] = -30.0f;
            run.activeMask[(size_t) i] = 1;
        }
    }
};

} // namespace

// The gate opens fully three frames ahead of a run, holds 50 ms after it and
// then falls to 0 over five frames; it starts rising one frame earlier.
TEST(Planning, GateCurveLeadHoldAndRelease)
{
    Plan p(300);
    p.word(100, 130);
    p.run.frameLevelDb[200] = -30.0f;  // a single loud frame does not open the gate
    p.run.levelledSpeechDb = -20.0f;
    planGate(p.run);
    const auto& g = p.run.gateCurve;

    EXPECT_FLOAT_EQ(g[95], 0.0f);
    EXPECT_FLOAT_EQ(g[96], 0.5f);
    EXPECT_FLOAT_EQ(g[97], 1.0f);
    EXPECT_FLOAT_EQ(g[134], 1.0f);  // 130 + 5 frames of hold, end exclusive
    EXPECT_NEAR(g[135], 0.8f, 1e-6f);
    EXPECT_NEAR(g[138], 0.2f, 1e-5f);
    EXPECT_NEAR(g[139], 0.0f, 1e-5f);
    EXPECT_FLOAT_EQ(g[200], 0.0f);
    EXPECT_NEAR(p.result.gateOpenPercent, 100.0 * (1 * 38 + 0.5 + 0.8 + 0.6 + 0.4 + 0.2) / 300.0, 1e-3);
    EXPECT_FLOAT_EQ(p.result.compressorThresholdDb, -22.0f);

    // a learned profile replaces the floor as the reference: now nothing is 3 dB above it
    p.run.profileLearned = true;
    p.run.learnedNoiseDb = -31.0f;
    planGate(p.run);
    EXPECT_FLOAT_EQ(p.run.gateCurve[110], 0.0f);
}

TEST(Planning, GateRunsAreBridgedAcrossShortGaps)
{
    Plan p(400);
    p.word(100, 110);
    p.word(130, 140);  // 200 ms gap: bridged
    p.word(300, 310);
    p.word(331, 340);  // 210 ms: not bridged
    planGate(p.run);
    EXPECT_FLOAT_EQ(p.run.gateCurve[120], 1.0f);
    EXPECT_LT(p.run.gateCurve[322], 1.0f);
}

TEST(Planning, NoiseDepthFollowsTheSpeechToNoiseDistance)
{
    struct Case
    {
        bool learned;
        float distance, setting, depth, speechDepth;
    };
    const Case cases[] = {
        { true, 45.1f, 0.0f, -24.0f, -20.0f },
        { true, 44.9f, 0.0f, -30.0f, -20.0f },
        { true, 60.0f, -12.0f, -12.0f, -12.0f },  // the shallower of -20 and the setting
        { false, 60.0f, 0.0f, 0.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.distance);
        Plan p(10);
        p.settings.nrDepthDb = c.setting;
        p.run.profileLearned = c.learned;
        p.run.speechLevelDb = -20.0f;
        p.run.learnedNoiseDb = -20.0f - c.distance;
        chooseNoiseDepth(p.run);
        EXPECT_EQ(p.result.nrDepthDb, c.depth);
        EXPECT_EQ(p.result.nrSpeechDepthDb, c.speechDepth);
    }
}

// Two words with nothing above the threshold between them: the expander stays
// open across a gap below 880 ms and closes across a longer one, reaching its
// depth 200 ms after the 300 ms post-roll and opening at the next word's lead.
TEST(Planning, ExpanderBridgesShortPausesAndClosesLongOnes)
{
    const std::vector<float> quiet(600, -90.0f);

    Plan shortGap(600);
    shortGap.word(100, 150);
    shortGap.word(237, 287);  // 870 ms later
    planExpander(shortGap.run, quiet, -60.0f, -22.0f);
    for (int f = 92; f < 317; ++f)
        ASSERT_EQ(shortGap.run.expanderCurveDb[(size_t) f], 0.0f) << f;

    Plan longGap(600);
    longGap.word(100, 150);
    longGap.word(240, 290);  // 900 ms later
    planExpander(longGap.run, quiet, -60.0f, -22.0f);
    const auto& c = longGap.run.expanderCurveDb;

    EXPECT_EQ(c[179], 0.0f);                 // end of the 300 ms post-roll
    EXPECT_NEAR(c[180], -1.1f, 1e-5f);       // closing over 20 frames
    EXPECT_NEAR(c[199], -22.0f, 1e-4f);      // fully closed 200 ms later
    EXPECT_NEAR(c[231], -22.0f / 3, 1e-4f);  // opening over 30 ms...
    EXPECT_EQ(c[232], 0.0f);                 // ...to be open where the 80 ms lead begins
    EXPECT_NEAR(c[50], -22.0f, 1e-6f);       // closed before the first word's lead
    EXPECT_EQ(c[92], 0.0f);

    // bypassed: flat at 0 dB
    Plan bypassed(600);
    bypassed.word(100, 150);
    planExpander(bypassed.run, quiet, -60.0f, 0.0f);
    for (auto v : bypassed.run.expanderCurveDb)
        ASSERT_EQ(v, 0.0f);
}

TEST(Planning, ExpanderThresholdSitsBelowTheQuietestBurst)
{
    Plan p(400);
    std::vector<float> level(400, -70.0f), peak(400, -200.0f);
    for (int i = 0; i < 100; ++i)
        p.run.paddedSpeechMask[(size_t) (150 + i)] = 1;
    p.run.burstRuns = { { 160, 180 }, { 200, 220 }, { 300, 306 } };
    for (int i = 160; i < 180; ++i)
        level[(size_t) i] = -40.0f;  // the quietest qualifying burst
    for (int i = 200; i < 220; ++i)
        level[(size_t) i] = -20.0f;  // the third burst stays at the residual: not speech

    planFromMeasurement(p.run, level, peak);
    EXPECT_FLOAT_EQ(p.result.residualNoiseDb, -70.0f);
    EXPECT_EQ(p.result.speechBurstCount, 2);
    EXPECT_FLOAT_EQ(p.result.quietestBurstDb, -40.0f);
    EXPECT_FLOAT_EQ(p.result.expanderThresholdDb, -64.0f);  // min(-40 - 3, -70 + 6)
    EXPECT_FLOAT_EQ(p.result.expanderThreshold2Db, -64.0f);
    EXPECT_FLOAT_EQ(p.result.expanderDepthDb, -22.0f);
}

// The 99th-percentile speech peak goes to ceiling + 1 dB, unless the loudest
// peak would then exceed ceiling + 5 dB; the clipper starts 1.775 dB below.
TEST(Planning, OutputGainPlacesTheSpeechPeaks)
{
    struct Case
    {
        const char* name;
        float loudest;
        bool bypassClipper;
        float excess;
        float gain;
    };
    // peaks -20.0, -19.9, ..., -10.1 dB over 100 frames: p99 = rank 98 = -10.2 dB
    const Case cases[] = {
        { "p99 decides", -10.1f, false, 0.0f, 0.7f + 10.2f },
        { "loudest decides", 0.0f, false, 0.0f, 0.7f + 4.0f - 0.0f },
        { "clipper bypassed", -10.1f, true, 0.0f, -0.3f + 10.2f },
        { "stereo excess", -10.1f, false, 2.0f, 0.7f + 10.2f - 2.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Plan p(200);
        p.settings.ceilingDb = -0.3f;
        p.settings.bypassClipper = c.bypassClipper;
        p.run.stereoPeakExcessDb = c.excess;
        std::vector<float> level(200, -80.0f), peak(200, -200.0f);

        for (int i = 0; i < 100; ++i)
        {
            p.run.paddedSpeechMask[(size_t) i] = 1;
            peak[(size_t) i] = -20.0f + 0.1f * (float) i;
        }
        peak[99] = c.loudest;

        planFromMeasurement(p.run, level, peak);
        EXPECT_NEAR(p.result.outputGainDb, c.gain, 1e-4f);
        EXPECT_NEAR(p.result.clipThresholdDb, c.gain + (-10.2f + c.excess) - 1.775f, 1e-4f);
    }
}
