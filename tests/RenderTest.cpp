// A complete enhancement end to end on real files: alignment and length,
// true peak measured independently (libebur128, ITU-R BS.1770-4), noise
// learning on real pauses, and the levelling-only render.

#include "Fixtures.h"
#include "engine/Enhancer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>

using namespace larimo;
using namespace larimo::test;

namespace
{

// Speech with a little room noise (so that there is noise to learn) at the
// given rate and channel count.
juce::File noisySpeech(const TempDir& dir, const juce::String& name, int rate, int channels, const std::string& extra = {})
{
    auto clean = makeSpeech(dir, "clean-" + name, "-r " + std::to_string(rate) + " -c 1 -b 24");
    auto noise = dir.file("noise-" + name);
    shell("sox -n -r " + std::to_string(rate) + " -c 1 -b 24 " + q(noise.getFullPathName()) + " synth "
          + juce::String(readAudio(clean).frames() / (double) rate, 6).toStdString() + " pinknoise vol 0.003");
    auto out = dir.file(name);
    std::string remix = channels == 1 ? "" : channels == 2 ? " remix 1 1v0.9" : " remix 1 1v0.9 1v0.8";
    EXPECT_EQ(shell("sox -m " + q(clean.getFullPathName()) + " " + q(noise.getFullPathName()) + " -b 24 "
                    + q(out.getFullPathName()) + remix + extra),
              0);
    return out;
}

double truePeakDb(const juce::File& file)
{
    const auto audio = readAudio(file);
    return 20.0 * std::log10(measureTruePeak(audio.channels, audio.sampleRate));
}

// Renders `in` at every ceiling and quality and checks the written file's
// true peak (libebur128) against the ceiling, within `toleranceDb`.
void expectUnderEveryCeiling(const TempDir& dir, const juce::File& in, double toleranceDb)
{
    for (float ceiling : { -0.3f, -3.0f, -6.0f })
        for (int factor : { 1, 2, 4 })
        {
            EnhanceSettings settings;
            settings.ceilingDb = ceiling;
            settings.oversampling = factor;
            auto out = dir.file("out.wav");
            auto result = enhanceFile(in, out, settings);
            ASSERT_TRUE(result.ok) << result.message;

            const auto tp = truePeakDb(out);
            std::printf("%-14s ceiling %5.1f x%d: true peak %7.3f dBTP\n", in.getFileName().toRawUTF8(), ceiling,
                        factor, tp);
            EXPECT_LE(tp, ceiling + toleranceDb) << in.getFileName() << " ceiling " << ceiling << " x" << factor;
        }
}

} // namespace

// A click at source sample j lands at output sample j, whatever the rate,
// channel count and quality, and the output is exactly as long as the source.
TEST(Render, OutputLinesUpWithTheSourceSampleForSample)
{
    TempDir dir;
    struct Case
    {
        int rate, channels;
    };
    const Case cases[] = { { 8000, 1 }, { 44100, 2 }, { 48000, 3 }, { 96000, 2 } };

    for (const auto& c : cases)
    {
        auto name = juce::String(c.rate) + "-" + juce::String(c.channels) + ".wav";
        auto base = readAudio(noisySpeech(dir, name, c.rate, c.channels));

        // a click in the pause between the two sentences (about 5 s in)
        const auto j = (size_t) (5.02 * c.rate);
        for (auto& channel : base.channels)
            channel[j] = 0.8f;
        auto in = dir.file("click-" + name);
        writeWav(in, c.rate, base.channels, 24);

        for (int factor : { 1, 2, 4 })
        {
            SCOPED_TRACE(name + " x" + juce::String(factor));
            EnhanceSettings settings;
            settings.oversampling = factor;
            auto out = dir.file("out.wav");
            auto result = enhanceFile(in, out, settings);
            ASSERT_TRUE(result.ok) << result.message;

            auto audio = readAudio(out);
            ASSERT_EQ(audio.frames(), base.frames());
            ASSERT_EQ(audio.channels.size(), base.channels.size());
            EXPECT_EQ(audio.sampleRate, c.rate);

            for (const auto& channel : audio.channels)
            {
                const auto from = j - (size_t) (c.rate / 50), to = j + (size_t) (c.rate / 50);
                size_t loudest = from;
                for (auto i = from; i < to; ++i)
                    if (std::abs(channel[i]) > std::abs(channel[loudest]))
                        loudest = i;
                EXPECT_EQ(loudest, j) << "around: " << channel[j - 1] << " " << channel[j] << " " << channel[j + 1] << " from " << channel[from];
            }
        }
    }
}

// The output never exceeds the chosen ceiling on a standard true-peak meter,
// also when the speech is driven hard into clipping.
TEST(Render, TruePeakStaysUnderTheCeiling)
{
    TempDir dir;
    auto loud = noisySpeech(dir, "loud.wav", 48000, 2, " gain -n 0 gain 6");  // clipped tops
    auto normal = noisySpeech(dir, "normal.wav", 44100, 1);

    for (const auto& in : { loud, normal })
        expectUnderEveryCeiling(dir, in, 0.01);
}

// A podcast that opens with a loud, dense, bright and already clipped music
// bed (detuned saw chords and noise, hard-clipped at full scale) before the
// speech: the bed is driven far into the clipper and limiter, and its true
// peak, read by libebur128 on the written 24-bit file, stays at or under the
// ceiling at every quality, ceiling and rate.
TEST(Render, TruePeakStaysUnderTheCeilingOnAMusicBed)
{
    TempDir dir;

    for (int rate : { 44100, 48000, 96000 })
    {
        auto speech = readAudio(noisySpeech(dir, "speech.wav", rate, 2));
        std::mt19937 rng(5);
        std::normal_distribution<float> gauss(0.0f, 1.0f);
        const int bedLength = 5 * rate;
        std::vector<std::vector<float>> audio(2);

        for (int c = 0; c < 2; ++c)
        {
            for (int i = 0; i < bedLength; ++i)
            {
                double chord = 0.0;
                for (double f : { 110.0, 138.6, 164.8, 220.0, 329.6, 440.0, 659.3 })
                    chord += 0.3 * (2.0 * std::fmod(f * (1.0 + 0.003 * c) * i / rate, 1.0) - 1.0);
                audio[(size_t) c].push_back(juce::jlimit(-1.0f, 1.0f, (float) chord + 0.3f * gauss(rng)));
            }
            audio[(size_t) c].insert(audio[(size_t) c].end(), speech.channels[(size_t) c].begin(),
                                     speech.channels[(size_t) c].end());
        }

        const auto in = dir.file("bed-" + juce::String(rate) + ".wav");
        writeWav(in, rate, audio, 24);
        expectUnderEveryCeiling(dir, in, 0.02);
    }
}

// Noise is learned in real pauses, never in digital silence.
TEST(Render, NoiseIsLearnedInPausesButNeverFromDigitalSilence)
{
    TempDir dir;
    auto noisy = noisySpeech(dir, "noisy.wav", 48000, 1);
    auto learned = enhanceFile(noisy, dir.file("a.wav"));
    ASSERT_TRUE(learned.ok) << learned.message;
    EXPECT_GE(learned.noiseFrames, 20);
    EXPECT_EQ(learned.nrSpeechDepthDb, -20.0f);
    EXPECT_TRUE(learned.nrDepthDb == -24.0f || learned.nrDepthDb == -30.0f);
    EXPECT_LT(learned.residualNoiseDb, learned.noiseFloorDb);  // the pauses came out quieter

    // the same speech with its pauses made exact zeros (sox dithers them otherwise)
    auto speech = readAudio(makeSpeech(dir, "speech.wav", "-r 48000 -c 1 -b 24"));
    for (auto& x : speech.channels[0])
        if (std::abs(x) < 1.0f / 16384)
            x = 0.0f;
    auto clean = dir.file("clean.wav");
    writeWav(clean, 48000, speech.channels, 24);
    auto none = enhanceFile(clean, dir.file("b.wav"));
    ASSERT_TRUE(none.ok) << none.message;
    EXPECT_LT(none.noiseFrames, 20);
    EXPECT_EQ(none.nrDepthDb, 0.0f);
    EXPECT_EQ(none.nrSpeechDepthDb, 0.0f);
}

TEST(Render, ClipperBypassKeepsItsStatisticsAtTheirStartValues)
{
    TempDir dir;
    auto in = noisySpeech(dir, "in.wav", 48000, 2, " gain -n 0");
    EnhanceSettings settings;
    settings.bypassClipper = true;
    auto result = enhanceFile(in, dir.file("out.wav"), settings);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.clipDistortionDb, -200.0f);
    EXPECT_EQ(result.clippedPercent, 0.0f);
    EXPECT_NEAR(result.limiterThresholdDb, -3.03f, 1e-5f);

    settings.bypassClipper = false;
    auto clipped = enhanceFile(in, dir.file("out.wav"), settings);
    ASSERT_TRUE(clipped.ok);
    EXPECT_EQ(clipped.latencySamples - result.latencySamples, 32);  // the oversampled clipper's delay
    EXPECT_GT(clipped.clippedPercent, 0.0f);

    settings.oversampling = 1;
    auto normal = enhanceFile(in, dir.file("out.wav"), settings);
    ASSERT_TRUE(normal.ok);
    EXPECT_NEAR(normal.limiterThresholdDb, -3.07f, 1e-5f);
}

// The levelling-only render: same length, levelled, no noise reduction or
// limiting, and its writes are checked like the full render's.
TEST(Render, LevellingOnlyRender)
{
    TempDir dir;
    auto in = noisySpeech(dir, "in.wav", 48000, 2);
    EnhanceSettings settings;
    settings.renderMode = RenderMode::levellingOnly;
    auto out = dir.file("level.wav");
    auto result = enhanceFile(in, out, settings);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(readAudio(out).frames(), readAudio(in).frames());
    EXPECT_EQ(result.latencySamples, 0);
    EXPECT_EQ(result.noiseFrames, 0);
    EXPECT_GT(result.totalSeconds, 0.0);
}

// The passes' stages on threads of their own give exactly the file that one
// thread gives: every mode, a short block so that the ring of blocks turns
// over many times, and more threads than cores. Nor does what the passes read
// (the copies that earlier passes kept, or with no room for them the source
// again) change a bit of the output.
TEST(Render, ThreadsAndTheKeptFrontDoNotChangeTheOutput)
{
    TempDir dir;
    const auto in = noisySpeech(dir, "in.wav", 44100, 2);

    struct Case
    {
        const char* name;
        RenderMode renderMode;
        int oversampling;
        std::optional<float> loudness;
        Leveller leveller = Leveller::classic;
        bool deEss = false;
    };
    const Case cases[] = { { "Normal", RenderMode::full, 1, {} },
                           { "Ultra", RenderMode::full, 4, {} },
                           { "levelling only", RenderMode::levellingOnly, 4, {} },
                           { "-16 LUFS", RenderMode::full, 2, -16.0f },
                           { "voices leveller", RenderMode::full, 1, {}, Leveller::voices },
                           { "de-esser", RenderMode::full, 4, {}, Leveller::classic, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        juce::MemoryBlock reference;

        for (const auto& [threads, keepCopies] : { std::pair { 1, true }, { 2, true }, { 5, true }, { 2, false } })
        {
            EnhanceSettings settings;
            if (! keepCopies)
                settings.temporaryFolder = dir.file("missing");
            settings.renderMode = c.renderMode;
            settings.oversampling = c.oversampling;
            settings.loudnessLufs = c.loudness;
            settings.leveller = c.leveller;
            settings.deEss = c.deEss;
            settings.blockSamples = 4410;
            settings.threads = threads;
            const auto out = dir.file("out.wav");
            const auto result = enhanceFile(in, out, settings);
            ASSERT_TRUE(result.ok) << result.message;

            juce::MemoryBlock bytes;
            ASSERT_TRUE(out.loadFileAsData(bytes));

            if (threads == 1)
                reference = bytes;
            else
                EXPECT_TRUE(bytes == reference) << threads << " threads" << (keepCopies ? "" : ", no room for copies");
        }
    }
}

// A temporary folder that fills up while the passes keep their copies (the
// high-passed source, the front of the chain; here a file size limit that the
// result fits under and the copies do not): the passes work from the source
// again, to the same bytes.
TEST(Render, KeptCopiesThatRunOutOfRoomFallBackToTheSource)
{
    TempDir dir;
    const auto in = noisySpeech(dir, "in.wav", 48000, 2);
    const auto reference = dir.file("reference.wav");
    const auto limited = dir.file("limited.wav");
    const auto larimo = q(LARIMO_CLI_PATH);

    ASSERT_EQ(shell(larimo + " --quiet -o " + q(reference.getFullPathName()) + " " + q(in.getFullPathName())), 0);

    // The copies hold 4 bytes a sample, the result 3: a limit 10 % above the
    // result stops them part of the way through (bash counts it in KiB).
    const auto limitKb = reference.getSize() * 11 / 10 / 1024;
    ASSERT_LT(limitKb * 1024, (juce::int64) readAudio(in).frames() * 2 * 4);
    const auto command = "trap '' XFSZ; ulimit -f " + std::to_string(limitKb) + "; TMPDIR=" + q(dir.path().getFullPathName())
                         + " " + larimo + " --quiet -o " + q(limited.getFullPathName()) + " " + q(in.getFullPathName());
    ASSERT_EQ(shell("bash -c " + q(command)), 0);

    juce::MemoryBlock a, b;
    ASSERT_TRUE(reference.loadFileAsData(a) && limited.loadFileAsData(b));
    EXPECT_TRUE(a == b);
}
