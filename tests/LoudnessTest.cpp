// Loudness as podcasters are asked for it: the measured report against an
// independent BS.1770-4 meter on the written file, loudness targets on quiet,
// normal and hot speech, a target out of reach, and the tool's options.

#include "Fixtures.h"
#include "engine/Enhancer.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace larimo;
using namespace larimo::test;

namespace
{

double dbtp(double linear)
{
    return 20.0 * std::log10(linear);
}

struct ToolRun
{
    int status = -1;
    std::string out, err;
};

// The larimo tool run in `dir` with `args`.
ToolRun runTool(const TempDir& dir, const std::string& args)
{
    ToolRun r;
    r.status = shell("cd " + q(dir.path().getFullPathName()) + " && " + q(LARIMO_CLI_PATH) + " " + args, &r.out, &r.err);
    return r;
}

} // namespace

TEST(Loudness, TheReportIsWhatAnIndependentMeterReadsInTheFile)
{
    TempDir dir;
    const auto in = makeSpeech(dir, "talk.wav", "-r 48000 -c 2 -b 16");
    const auto source = readAudio(in);

    for (const auto renderMode : { RenderMode::full, RenderMode::levellingOnly })
    {
        SCOPED_TRACE(renderMode == RenderMode::full ? "full" : "levelling only");
        EnhanceSettings settings;
        settings.renderMode = renderMode;
        const auto out = dir.file("out" + juce::String((int) renderMode) + ".wav");
        const auto r = enhanceFile(in, out, settings);
        ASSERT_TRUE(r.ok) << r.message;

        const auto written = readAudio(out);
        EXPECT_NEAR(r.loudnessLufs, measureLoudness(written.channels, 48000.0), 0.1);
        EXPECT_NEAR(r.truePeakDb, dbtp(std::max(measureTruePeak(written.channels, 48000.0), measureAnnex2TruePeak(written.channels))),
                    0.01);
        EXPECT_NEAR(r.sourceLoudnessLufs, measureLoudness(source.channels, 48000.0), 0.1);
        EXPECT_GE(r.loudnessRangeLu, 0.0f);
        EXPECT_TRUE(std::isnan(r.loudnessTargetLufs));
    }
}

// Targets land within 0.5 LU whatever the input level, under the ceiling.
// The synthetic voice is first given the peak-to-loudness ratio of a voice
// recorded through a microphone (about 15 dB instead of 20): its glottal
// pulses are far spikier than any real voice's.
TEST(Loudness, TargetsLandOnQuietNormalAndHotSpeech)
{
    TempDir dir;
    const std::string voice = "compand 0.002,0.08 -70,-70,-40,-32,0,-10 0 -90 0.002 ";
    const struct
    {
        const char* name;
        std::string effects;
    } inputs[] = {
        { "quiet.wav", voice + "gain -22" },
        { "normal.wav", voice },
        { "hot.wav", voice + "gain -n -0.1" },
    };

    for (const auto& input : inputs)
    {
        const auto in = makeSpeech(dir, input.name, "-r 44100 -c 1 -b 16", input.effects);

        for (const float target : { -23.0f, -16.0f, -14.0f })
        {
            SCOPED_TRACE(juce::String(input.name) + " at " + juce::String(target, 0) + " LUFS");
            EnhanceSettings settings;
            settings.ceilingDb = -1.0f;
            settings.loudnessLufs = target;
            const auto out = dir.file("out.wav");
            const auto r = enhanceFile(in, out, settings);
            ASSERT_TRUE(r.ok) << r.message;

            const auto written = readAudio(out);
            EXPECT_NEAR(measureLoudness(written.channels, 44100.0), target, 0.5);
            EXPECT_LE(dbtp(measureTruePeak(written.channels, 44100.0)), -1.0 + 0.02);
            EXPECT_EQ(r.loudnessTargetLufs, target);
            EXPECT_EQ(r.loudnessShortfallLu, 0.0f);
        }
    }
}

// Too loud for the ceiling: the result stays under it, as loud as the drive
// limit allows, and says by how much it missed.
TEST(Loudness, ATargetOutOfReachKeepsTheCeilingAndSaysTheShortfall)
{
    TempDir dir;
    const auto in = makeSpeech(dir, "talk.wav", "-r 48000 -c 1 -b 16");
    EnhanceSettings settings;
    settings.ceilingDb = -6.0f;
    settings.loudnessLufs = -8.0f;
    const auto out = dir.file("out.wav");
    const auto r = enhanceFile(in, out, settings);
    ASSERT_TRUE(r.ok) << r.message;

    const auto written = readAudio(out);
    const auto measured = measureLoudness(written.channels, 48000.0);
    EXPECT_LE(dbtp(measureTruePeak(written.channels, 48000.0)), -6.0 + 0.02);
    EXPECT_LT(measured, -8.5);
    EXPECT_NEAR(r.loudnessShortfallLu, -8.0 - measured, 0.1);
}

TEST(Loudness, PresetPodcastReportsItsLoudnessAndPeak)
{
    TempDir dir;
    makeSpeech(dir, "show.flac", "-r 48000 -c 2 -b 24");
    const auto r = runTool(dir, "--quiet --preset podcast show.flac");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const auto written = readAudio(dir.file("show_LARIMO.wav"));
    const auto lufs = measureLoudness(written.channels, 48000.0);
    EXPECT_NEAR(lufs, -16.0, 0.5);
    // The report reads the higher of libebur128 and the standard's own filter.
    const auto truePeak = dbtp(std::max(measureTruePeak(written.channels, 48000.0), measureAnnex2TruePeak(written.channels)));
    EXPECT_LE(truePeak, -1.0 + 0.02);

    // "  louder by 8.1 LU: from -24.1 to -16.0 LUFS (target -16.0 LUFS), loudness range 4.1 LU, true peak -1.02 dBTP"
    juce::StringArray lines;
    lines.addLines(juce::String(r.out));
    EXPECT_TRUE(lines[1].startsWith("  Ready for podcast: ")) << lines[1];
    const auto line = lines[3];
    // The report rounds to 0.1 LU what the file measures (as it is written,
    // before the 24-bit rounding: 0.01 LU for that).
    EXPECT_TRUE(line.startsWith("  louder by ")) << line;
    const auto reportedLoudness = line.fromFirstOccurrenceOf(" to ", false, false).upToFirstOccurrenceOf(" LUFS (target -16.0 LUFS)", false, false);
    EXPECT_NEAR(reportedLoudness.getDoubleValue(), lufs, 0.06) << line;
    const auto reported = line.fromFirstOccurrenceOf(", true peak ", false, false).upToFirstOccurrenceOf(" dBTP", false, false);
    EXPECT_NEAR(reported.getDoubleValue(), truePeak, 0.006) << line;

    // The presets level with the voices leveller.
    EXPECT_TRUE(lines[4].startsWith("  speech evened out by the voices leveller (")) << lines[4];
}

TEST(Loudness, AMissedTargetIsAWarningNotAFailure)
{
    TempDir dir;
    makeSpeech(dir, "talk.wav", "-r 48000 -c 1 -b 16");
    const auto r = runTool(dir, "--quiet --ceiling -12 --loudness -10 talk.wav");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(juce::String(r.err).startsWith("talk.wav: the loudness target of -10.0 LUFS was missed by ")) << r.err;
    EXPECT_TRUE(juce::String(r.err).endsWith(" dBTP ceiling without crushing it\n")) << r.err;
    EXPECT_TRUE(juce::String(r.out).contains("\n  Not ready: ")) << r.out;
    EXPECT_TRUE(juce::String(r.out).contains(" LU under the -10.0 LUFS asked\n")) << r.out;
}
