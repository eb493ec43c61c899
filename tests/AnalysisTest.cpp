// Speech and level analysis on small synthetic recordings whose right answers
// are obvious, and the frame tools on tables of cases.

#include "Fixtures.h"
#include "engine/passes/Passes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace larimo;
using namespace larimo::engine;
using namespace larimo::test;

// --- frame tools ---------------------------------------------------------------

TEST(FrameTools, RunsOfAndMergeRuns)
{
    EXPECT_EQ(runsOf({}), Runs {});
    EXPECT_EQ(runsOf({ 0, 1, 1, 0, 0, 1, 0, 1 }), (Runs { { 1, 3 }, { 5, 6 }, { 7, 8 } }));
    EXPECT_EQ(runsOf({ 1, 1, 1 }), (Runs { { 0, 3 } }));

    const Runs runs { { 0, 10 }, { 15, 20 }, { 40, 41 }, { 42, 44 } };
    EXPECT_EQ(mergeRuns(runs, 5, 1), (Runs { { 0, 20 }, { 40, 44 } }));  // gap 5 bridged, 20 not
    EXPECT_EQ(mergeRuns(runs, 4, 1), (Runs { { 0, 10 }, { 15, 20 }, { 40, 44 } }));
    EXPECT_EQ(mergeRuns(runs, 1, 5), (Runs { { 0, 10 }, { 15, 20 } }));  // merged 40..44 is 4 long
    EXPECT_EQ(dropShortRuns(runs, 2), (Runs { { 0, 10 }, { 15, 20 }, { 42, 44 } }));
}

TEST(FrameTools, PercentileTakesTheRoundedRank)
{
    EXPECT_EQ(percentile({}, 0.5f), 0.0f);
    EXPECT_EQ(percentile({ 7.0f }, 0.9f), 7.0f);
    const std::vector<float> v { 5, 1, 4, 2, 3 };  // sorted 1..5, n - 1 = 4
    EXPECT_EQ(percentile(v, 0.0f), 1.0f);
    EXPECT_EQ(percentile(v, 0.5f), 3.0f);
    EXPECT_EQ(percentile(v, 0.6f), 3.0f);    // rank 2.4 -> 2
    EXPECT_EQ(percentile(v, 0.625f), 4.0f);  // rank 2.5 -> 3, halves away from zero
    EXPECT_EQ(percentile(v, 1.0f), 5.0f);
    EXPECT_EQ(percentile(v, 2.0f), 5.0f);    // clamped

    // exact halves of the float fractions in use round up: rank 0.9 x 5 = 4.5 -> 5
    EXPECT_EQ(percentile({ 0, 1, 2, 3, 4, 5 }, 0.9f), 5.0f);
    std::vector<float> eleven(11);
    for (int i = 0; i < 11; ++i)
        eleven[(size_t) i] = (float) i;
    EXPECT_EQ(percentile(eleven, 0.95f), 10.0f);  // 0.95 x 10 = 9.5 -> 10
}

TEST(FrameTools, Blur3IsThreeClippedBoxFilters)
{
    // radius 1, divisor 3: an impulse spreads to the binomial-like 1 3 6 7 6 3 1 / 27
    std::vector<double> v(11, 0.0);
    v[5] = 27.0;
    blur3(v, 1);
    const double expected[] = { 0, 0, 1, 3, 6, 7, 6, 3, 1, 0, 0 };
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_NEAR(v[i], expected[i], 1e-12) << i;

    // a constant loses weight at the clipped edges: 2/3, then 5/9, then 13/27
    std::vector<double> c(11, 1.0);
    blur3(c, 1);
    EXPECT_NEAR(c[5], 1.0, 1e-12);
    EXPECT_NEAR(c[1], (5.0 / 9 + 8.0 / 9 + 1.0) / 3, 1e-12);
    EXPECT_NEAR(c[0], 13.0 / 27, 1e-12);
}

TEST(FrameTools, LevelGainSourceHoldsAtCentresAndInterpolates)
{
    LevelGainSource source({ 0.0f, 20.0f * std::log10(3.0f) }, 100);  // gains 1 and 3
    EXPECT_FLOAT_EQ(source.gainAt(0), 1.0f);      // before the first centre
    EXPECT_FLOAT_EQ(source.gainAt(50), 1.0f);     // centre of frame 0
    EXPECT_FLOAT_EQ(source.gainAt(100), 2.0f);    // half-way
    EXPECT_NEAR(source.gainAt(150), 3.0f, 1e-6);  // centre of frame 1
    EXPECT_NEAR(source.gainAt(1000), 3.0f, 1e-6);

    std::vector<float> block(4);
    source.fill(block.data(), 75, 4);
    EXPECT_NEAR(block[0], 1.5f, 1e-6);
    EXPECT_NEAR(block[3], 1.56f, 1e-6);
}

// --- analysis on synthetic recordings -------------------------------------------

namespace
{

constexpr double kRate = 48000.0;
constexpr int kHop = 480;

// A recording built from 10 ms frames: room noise at -70 dBFS everywhere and
// "words" of band-limited noise at a chosen level, each on whole frames.
class Recording
{
public:
    explicit Recording(double seconds) : samples((size_t) (seconds * kRate)), random(42)
    {
        std::normal_distribution<float> noise(0.0f, std::pow(10.0f, -70.0f / 20.0f));
        for (auto& s : samples)
            s = noise(random);
    }

    // A word on frames [start, start + frames) with an RMS of levelDb: a
    // voice-like mix of harmonics of 140 Hz (mean square 0.43) with 10 ms
    // fades, so that nothing rings into the neighbouring frames.
    void word(int start, int frames, float levelDb)
    {
        const double amplitude = std::pow(10.0, levelDb / 20.0) / std::sqrt(0.43);
        const int first = start * kHop, end = std::min((start + frames) * kHop, (int) samples.size());
        const int fade = kHop;

        for (int i = first; i < end; ++i)
        {
            const double t = i / kRate;
            const int edge = std::min(i - first, end - 1 - i);
            const double envelope = edge >= fade ? 1.0 : 0.5 - 0.5 * std::cos(M_PI * edge / fade);
            samples[(size_t) i] += (float) (amplitude * envelope
                                            * (0.6 * std::sin(2 * M_PI * 140 * t) + 0.5 * std::sin(2 * M_PI * 280 * t)
                                               + 0.4 * std::sin(2 * M_PI * 420 * t) + 0.3 * std::sin(2 * M_PI * 700 * t)));
        }
    }

    void silence()
    {
        std::fill(samples.begin(), samples.end(), 0.0f);
    }

    juce::File write(const TempDir& dir, const juce::String& name, int channels = 1) const
    {
        auto file = dir.file(name);
        writeWav(file, kRate, std::vector<std::vector<float>>((size_t) channels, samples), 32);
        return file;
    }

    std::vector<float> samples;

private:
    std::mt19937 random;
};

struct Analysed
{
    EnhanceSettings settings;
    EnhanceResult result;
    std::atomic<bool> cancel { false };
    ProgressCallback progress;
    MeterCallback meter;
    RunContext run { settings, progress, cancel, meter, result };
    bool ok = false;

    explicit Analysed(const juce::File& file)
    {
        ok = run.open(file) && analyseStereo(run) && analyseLevels(run);
    }

    float gainDbAtFrame(int frame) const
    {
        return 20.0f * std::log10(run.levelGainSource.gains[(size_t) frame]);
    }
};

} // namespace

TEST(Analysis, SteadyToneHasNoSpeechAndSilenceWithAClickIsSilent)
{
    TempDir dir;
    Recording tone(5.0);
    tone.word(0, 500, -20.0f);
    Analysed steady(tone.write(dir, "tone.wav"));
    EXPECT_FALSE(steady.ok);
    EXPECT_EQ(steady.result.message, "No speech found in this file");

    Recording click(5.0);
    click.silence();
    click.samples[100000] = 0.9f;
    Analysed silent(click.write(dir, "click.wav"));
    EXPECT_FALSE(silent.ok);
    EXPECT_EQ(silent.result.message, "The file is (almost) silent");
}

// A file under half a second with sound in it is said to be too short, not
// silent, however loud; one without sound is silent.
TEST(Analysis, AFileUnderHalfASecondIsTooShort)
{
    TempDir dir;
    const struct
    {
        const char* name;
        std::string effects;
        const char* message;
    } cases[] = {
        { "tenth.wav", "trim 1 0.1 gain -n -1", "The file is too short to enhance (under half a second)" },
        { "short.wav", "trim 1 0.41 gain -n -1", "The file is too short to enhance (under half a second)" },
        { "silent.wav", "", "The file is (almost) silent" },
    };
    writeWav(dir.file("silent.wav"), 16000, { std::vector<float>(4800, 0.0f) }, 16);

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto in = c.effects.empty() ? dir.file(c.name) : makeSpeech(dir, c.name, "-r 16000 -c 1 -b 16", c.effects);
        const auto r = enhanceFile(in, dir.file("out.wav"));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
    }
}

// Gaps up to 200 ms join words into one speech run; a 40 ms blip is no speech.
TEST(Analysis, WordsJoinAcrossShortGapsAndBlipsAreIgnored)
{
    TempDir dir;
    Recording r(8.0);
    r.word(100, 30, -20.0f);  // 100..130
    r.word(149, 30, -20.0f);  // 190 ms after: one run 100..179
    r.word(300, 30, -20.0f);  // 300..330
    r.word(351, 30, -20.0f);  // 210 ms after: separate
    r.word(600, 4, -20.0f);   // 40 ms blip
    Analysed a(r.write(dir, "words.wav"));
    ASSERT_TRUE(a.ok) << a.result.message;

    EXPECT_EQ(a.run.speechRuns, (Runs { { 100, 179 }, { 300, 330 }, { 351, 381 } }));
    EXPECT_EQ(a.run.activeMask[601], 1);  // the blip is loud enough, but too short
    EXPECT_EQ(a.run.speechMask[601], 0);
    EXPECT_EQ(a.run.paddedSpeechMask[85], 1);  // 150 ms padding
    EXPECT_EQ(a.run.paddedSpeechMask[84], 0);
    EXPECT_NEAR(a.result.speechPercent, 100.0 * (109 + 111) / 800.0, 0.01);  // padded: 85..194 and 285..396
    EXPECT_NEAR(a.result.noiseFloorDb, -70.0f, 1.0f);
}

// Speech at one level: the levelling curve is flat and equals the offset that
// puts the 95th-percentile peak at -7 dBFS.
TEST(Analysis, SpeechAtOneLevelGivesAFlatCurveAtThePeakOffset)
{
    TempDir dir;
    Recording r(12.0);
    for (int w = 0; w < 20; ++w)
        r.word(50 + w * 55, 35, -24.0f);
    Analysed a(r.write(dir, "even.wav", 2));
    ASSERT_TRUE(a.ok) << a.result.message;

    EXPECT_NEAR(a.result.speechLevelDb, -24.0f, 0.3f);
    const float offset = a.result.levelledSpeechDb - a.result.speechLevelDb;
    // the peak of the harmonic mix lies about 3 to 6 dB above its RMS
    EXPECT_LT(offset, -7.0f + 24.0f - 2.0f);
    EXPECT_GT(offset, -7.0f + 24.0f - 8.0f);

    for (int f = 0; f < a.run.frames; ++f)
        ASSERT_NEAR(a.gainDbAtFrame(f), offset, 0.05f) << "frame " << f;

    EXPECT_NEAR(a.result.stereoPeakExcessDb, 0.0f, 1e-6f);  // identical channels
    EXPECT_TRUE(a.result.stereoAnalysed);
    EXPECT_NEAR(a.result.stereoMatrix[0], 1.0f, 1e-6f);
}

// Quiet speech followed by speech 20 dB louder: the gain comes down before the
// loud speech starts, never after it, and never rises faster than 0.06 dB per frame.
TEST(Analysis, LevellingTurnsDownBeforeALoudOnset)
{
    TempDir dir;
    Recording r(24.0);
    for (int w = 0; w < 20; ++w)
        r.word(20 + w * 55, 35, -40.0f);  // quiet: 0.2 .. 11.2 s
    const int onset = 1200;
    for (int w = 0; w < 20; ++w)
        r.word(onset + w * 55, 35, -20.0f);  // loud from 12 s
    Analysed a(r.write(dir, "jump.wav"));
    ASSERT_TRUE(a.ok) << a.result.message;

    const float atOnset = a.gainDbAtFrame(onset);
    const float loud = a.gainDbAtFrame(onset + 500);
    const float quiet = a.gainDbAtFrame(onset - 500);

    // both stretches moved towards the median speech level, within the raw gain's -12..+10 dB
    const float s = a.result.speechLevelDb;
    EXPECT_NEAR(quiet - loud, std::clamp(s + 40.0f, -12.0f, 10.0f) - std::clamp(s + 20.0f, -12.0f, 10.0f), 1.5f);
    EXPECT_GT(quiet - loud, 10.0f);
    EXPECT_LT(atOnset - loud, 2.0f);         // most of the 20 dB turn-down is done before the onset
    for (int f = onset; f < onset + 500; ++f)
        ASSERT_LE(a.gainDbAtFrame(f), atOnset + 1e-3f) << "gain rises after the onset at frame " << f;

    for (int f = 1; f < a.run.frames; ++f)
        ASSERT_LE(a.gainDbAtFrame(f) - a.gainDbAtFrame(f - 1), 0.06f + 1e-3f) << "frame " << f;
}

TEST(Analysis, MonoHasNoStereoAnalysisAndProgressSkipsIt)
{
    TempDir dir;
    Recording r(6.0);
    for (int w = 0; w < 8; ++w)
        r.word(50 + w * 60, 40, -20.0f);

    EnhanceResult result;
    std::vector<float> fractions;
    std::atomic<bool> cancel { false };
    result = Enhancer::run(r.write(dir, "mono.wav"), dir.file("out.wav"), {},
                           [&](float f, const juce::String&) { fractions.push_back(f); }, cancel, nullptr);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_FALSE(result.stereoAnalysed);
    EXPECT_EQ(result.stereoSeconds, 0.0);
    EXPECT_EQ(result.stereoPeakExcessDb, 0.0f);
    ASSERT_GE(fractions.size(), 2u);
    EXPECT_GE(fractions[1], 0.04f);  // straight from 0 to the level pass
}
