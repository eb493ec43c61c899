// The run frame of the engine: opening and validating the input, streaming,
// progress, cancel and the output file with its fall-backs.

#include "Fixtures.h"
#include "engine/Enhancer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <csignal>
#include <sys/resource.h>

using namespace larimo;
using namespace larimo::test;

namespace
{

struct Run
{
    EnhanceResult result;
    std::vector<std::pair<float, juce::String>> progress;
    int meterCalls = 0;
};

Run enhance(const juce::File& in, const juce::File& out, EnhanceSettings settings = {},
            std::function<bool(int call)> cancelAt = {})
{
    Run run;
    std::atomic<bool> cancel { false };
    run.result = Enhancer::run(
        in, out, settings,
        [&](float f, const juce::String& phase) {
            run.progress.emplace_back(f, phase);
            if (cancelAt && cancelAt((int) run.progress.size()))
                cancel = true;
        },
        cancel, [&](float, float) { ++run.meterCalls; });
    return run;
}

juce::int64 sourceFrames(const juce::File& f)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(f));
    return reader != nullptr ? reader->lengthInSamples : -1;
}

} // namespace

// Every readable format becomes a 24-bit PCM WAV with the source's rate,
// channel count and exact frame count.
TEST(RunFrame, EveryInputFormatBecomesA24BitWavOfTheSameShape)
{
    struct Case
    {
        const char* name;
        std::string soxOptions;
        int channels;
        double rate;
    };
    const Case cases[] = {
        { "in.wav", "-r 48000 -c 2 -b 16", 2, 48000 },
        { "in.aiff", "-r 44100 -c 1 -b 24", 1, 44100 },
        { "in.flac", "-r 96000 -c 2 -b 24", 2, 96000 },
        { "in.ogg", "-r 44100 -c 2", 2, 44100 },
        { "in8k.wav", "-r 8000 -c 1 -b 16", 1, 8000 },
        { "in3.wav", "-r 48000 -c 3 -b 16", 3, 48000 },
    };

    TempDir dir;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto in = makeSpeech(dir, c.name, c.soxOptions, c.channels == 3 ? "remix 1 1 1" : "");
        auto out = dir.file(juce::String(c.name) + "_LARIMO.wav");
        auto run = enhance(in, out);

        ASSERT_TRUE(run.result.ok) << run.result.message;
        EXPECT_EQ(run.result.message, "");
        EXPECT_EQ(run.result.outputPath, out.getFullPathName());
        EXPECT_EQ(run.result.numChannels, c.channels);
        EXPECT_EQ(run.result.sampleRate, c.rate);

        auto audio = readAudio(out);
        EXPECT_EQ(audio.formatName, "WAV file");
        EXPECT_EQ(audio.bitsPerSample, 24);
        EXPECT_FALSE(audio.isFloat);
        EXPECT_EQ(audio.sampleRate, c.rate);
        EXPECT_EQ((int) audio.channels.size(), c.channels);
        EXPECT_EQ(audio.frames(), sourceFrames(in));
        EXPECT_EQ(audio.frames(), run.result.lengthInSamples);
    }
}

TEST(RunFrame, Mp3KeepsTheDecodedLength)
{
    TempDir dir;
    auto wav = makeSpeech(dir, "src.wav", "-r 44100 -c 2 -b 16");
    auto mp3 = dir.file("in.mp3");
    ASSERT_EQ(shell("ffmpeg -v error -i " + q(wav.getFullPathName()) + " -c:a libmp3lame -b:a 128k "
                    + q(mp3.getFullPathName())),
              0);

    auto out = dir.file("in_LARIMO.wav");
    auto run = enhance(mp3, out);
    ASSERT_TRUE(run.result.ok) << run.result.message;

    auto audio = readAudio(out);
    EXPECT_EQ(audio.frames(), readAudio(wav).frames());  // without the encoder's delay and padding
    EXPECT_EQ(audio.sampleRate, 44100);
    EXPECT_EQ(audio.channels.size(), 2u);
}

TEST(RunFrame, FortyChannelsAreWrittenAsThirtyTwo)
{
    TempDir dir;
    auto speech = readAudio(makeSpeech(dir, "mono.wav", "-r 16000 -c 1 -b 16"));
    auto in = dir.file("many.wav");
    writeWav(in, 16000, std::vector<std::vector<float>>(40, speech.channels[0]), 16);

    auto run = enhance(in, dir.file("many_LARIMO.wav"));
    ASSERT_TRUE(run.result.ok) << run.result.message;
    EXPECT_EQ(run.result.numChannels, 32);

    auto audio = readAudio(dir.file("many_LARIMO.wav"));
    EXPECT_EQ(audio.channels.size(), 32u);
    EXPECT_EQ(audio.frames(), speech.frames());
}

// Each unusable input ends with its exact text and writes nothing.
TEST(RunFrame, UnusableInputsFailWithTheirMessages)
{
    TempDir dir;
    dir.file("notes.wav").replaceWithText("These are my show notes, not audio.\n");
    makeSpeech(dir, "low.wav", "-r 7900 -c 1 -b 16");
    ASSERT_EQ(shell("sox -n -r 48000 -c 1 -b 16 " + q(dir.file("empty.wav").getFullPathName()) + " trim 0 0"), 0);
    // a real WAV cut off in the middle of its header
    auto whole = makeSpeech(dir, "whole.wav", "-r 48000 -c 1 -b 16");
    juce::MemoryBlock bytes;
    whole.loadFileAsData(bytes);
    dir.file("cut.wav").replaceWithData(bytes.getData(), 30);

    const std::pair<const char*, const char*> cases[] = {
        { "missing.wav", "Could not open this audio file (unsupported format?)" },
        { "notes.wav", "Could not open this audio file (unsupported format?)" },
        { "cut.wav", "Could not open this audio file (unsupported format?)" },
        { "low.wav", "The file is empty or has an unsupported sample rate" },
        { "empty.wav", "The file is empty or has an unsupported sample rate" },
    };

    auto outDir = dir.file("out");
    outDir.createDirectory();

    for (const auto& [name, message] : cases)
    {
        SCOPED_TRACE(name);
        auto run = enhance(dir.file(name), outDir.getChildFile("result.wav"));
        EXPECT_FALSE(run.result.ok);
        EXPECT_EQ(run.result.message, message);
        EXPECT_EQ(run.result.outputPath, "");
        EXPECT_EQ(outDir.getNumberOfChildFiles(juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*")
                      + outDir.getNumberOfChildFiles(juce::File::findFiles, ".*"),
                  0);
    }
}

// A WAV or AIFF cut short, or one whose header claims hours, is taken for the
// audio it really holds (counted from the start of its sample data) instead of
// being padded with silence.
TEST(RunFrame, TruncatedAndOverclaimingFilesAreTakenForWhatTheyHold)
{
    TempDir dir;
    auto whole = makeSpeech(dir, "whole.wav", "-r 48000 -c 2 -b 16");
    juce::MemoryBlock bytes;
    whole.loadFileAsData(bytes);
    auto* raw = static_cast<char*>(bytes.getData());
    const auto dataAt = [](const juce::MemoryBlock& b, const char* id) {
        const auto* p = static_cast<const char*>(b.getData());
        const auto* found = std::search(p, p + b.getSize(), id, id + 4);
        return found == p + b.getSize() ? (juce::int64) -1 : (juce::int64) (found - p) + 8;
    };
    const auto audioStart = dataAt(bytes, "data");
    ASSERT_GT(audioStart, 0);

    auto cut = dir.file("cut.wav");
    cut.replaceWithData(bytes.getData(), bytes.getSize() * 2 / 3);

    // The same audio behind a 64 KB JUNK chunk, cut short.
    juce::MemoryOutputStream junk;
    junk.write(raw, 12);
    junk.write("JUNK", 4);
    junk.writeInt(65536);
    junk.writeRepeatedByte(0, 65536);
    junk.write(raw + 12, bytes.getSize() - 12);
    auto behindJunk = dir.file("junk.wav");
    behindJunk.replaceWithData(junk.getData(), junk.getDataSize() * 2 / 3);

    // The same audio with a data chunk claiming 4 GB.
    const juce::uint32 huge = 0xfffffff0u;
    std::memcpy(raw + audioStart - 4, &huge, 4);
    auto claiming = dir.file("claiming.wav");
    claiming.replaceWithData(bytes.getData(), bytes.getSize());

    // An AIFF cut short (16-bit stereo: 4 bytes a frame).
    auto aiff = makeSpeech(dir, "whole.aiff", "-r 48000 -c 2 -b 16");
    juce::MemoryBlock aiffBytes;
    aiff.loadFileAsData(aiffBytes);
    auto cutAiff = dir.file("cut.aiff");
    cutAiff.replaceWithData(aiffBytes.getData(), aiffBytes.getSize() * 2 / 3);
    const auto aiffAudioStart = dataAt(aiffBytes, "SSND") + 8;  // offset and block size, both 0 here

    const std::pair<juce::File, juce::int64> cases[] = {
        { cut, (cut.getSize() - audioStart) / 4 },
        { behindJunk, (behindJunk.getSize() - audioStart - 65544) / 4 },
        { claiming, (claiming.getSize() - audioStart) / 4 },
        { cutAiff, (cutAiff.getSize() - aiffAudioStart) / 4 },
    };

    for (const auto& [in, frames] : cases)
    {
        SCOPED_TRACE(in.getFileName());
        auto run = enhance(in, dir.file("out.wav"));
        ASSERT_TRUE(run.result.ok) << run.result.message;
        EXPECT_EQ(run.result.lengthInSamples, frames);
        EXPECT_EQ(readAudio(dir.file("out.wav")).frames(), frames);
    }
}

TEST(RunFrame, NonFiniteSamplesBecomeSilence)
{
    TempDir dir;
    auto speech = readAudio(makeSpeech(dir, "src.wav", "-r 48000 -c 1 -b 16")).channels[0];
    auto left = speech, right = speech;
    const float bad[] = { std::nanf(""), INFINITY, -INFINITY };

    for (size_t i = 1000; i < left.size(); i += 997)
        left[i] = bad[i % 3];
    for (size_t i = 5000; i < 5100; ++i)
        right[i] = std::nanf("");

    auto in = dir.file("nan.wav");
    writeWav(in, 48000, { left, right }, 32);
    ASSERT_TRUE(readAudio(in).isFloat);

    auto out = dir.file("nan_LARIMO.wav");
    auto run = enhance(in, out);
    ASSERT_TRUE(run.result.ok) << run.result.message;

    auto audio = readAudio(out);
    ASSERT_EQ(audio.frames(), (juce::int64) speech.size());
    float peak = 0.0f;
    for (const auto& channel : audio.channels)
        for (auto x : channel)
        {
            ASSERT_TRUE(std::isfinite(x));
            peak = std::max(peak, std::abs(x));
        }
    EXPECT_GT(peak, 0.01f);  // the speech is still there
    EXPECT_LE(peak, 1.0f);
}

// Both modes report their phases in order, each starting where the run's
// plan puts it, from "Analysing" at 0 to "Enhanced" at 1, with a render time;
// the meter sees every block the render writes.
TEST(RunFrame, ProgressRisesFromAnalysingToEnhanced)
{
    TempDir dir;
    auto in = makeSpeech(dir, "in.wav", "-r 48000 -c 2 -b 16");

    struct Case
    {
        const char* name;
        RenderMode renderMode;
        juce::StringArray phases;
        std::vector<float> boundaries;  // where each phase after the first starts
    };
    const Case cases[] = {
        { "full", RenderMode::full, { "Analysing", "Learning noise", "Measuring speech", "Enhancing", "Enhanced" }, { 0.20f, 0.28f, 0.55f, 1.0f } },
        { "levelling only", RenderMode::levellingOnly, { "Analysing", "Enhancing", "Enhanced" }, { 0.20f, 1.0f } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EnhanceSettings settings;
        settings.blockSamples = 4096;  // many blocks
        settings.renderMode = c.renderMode;
        auto run = enhance(in, dir.file("out.wav"), settings);
        ASSERT_TRUE(run.result.ok) << run.result.message;

        EXPECT_EQ(run.progress.front(), std::make_pair(0.0f, juce::String("Analysing")));
        EXPECT_EQ(run.progress.back(), std::make_pair(1.0f, juce::String("Enhanced")));

        for (size_t i = 1; i < run.progress.size(); ++i)
        {
            EXPECT_GE(run.progress[i].first, run.progress[i - 1].first) << "at call " << i;
        }

        juce::StringArray phases;
        std::vector<float> starts, ends;
        for (const auto& [fraction, phase] : run.progress)
        {
            if (phases.isEmpty() || phases[phases.size() - 1] != phase)
            {
                phases.add(phase);
                starts.push_back(fraction);
                ends.push_back(fraction);
            }
            ends.back() = fraction;
        }

        ASSERT_EQ(phases, c.phases);

        // Each phase ends where the next starts, except that noise learning
        // stops once the last candidate frame is walked, and the measuring
        // pass first reports after its first block.
        EXPECT_FLOAT_EQ(ends[0], c.boundaries[0]);
        for (size_t j = 1; j + 1 < (size_t) phases.size(); ++j)
        {
            SCOPED_TRACE(phases[(int) j]);
            if (phases[(int) j - 1] == "Learning noise")
            {
                EXPECT_GT(starts[j], c.boundaries[j - 1]);
            }
            else
            {
                EXPECT_FLOAT_EQ(starts[j], c.boundaries[j - 1]);
            }

            if (phases[(int) j] == "Learning noise")
            {
                EXPECT_LE(ends[j], c.boundaries[j]);
            }
            else
            {
                EXPECT_FLOAT_EQ(ends[j], c.boundaries[j]);
            }
        }

        // The render reports where it starts, then once per block it writes.
        const auto renderStart = c.boundaries[c.boundaries.size() - 2];
        auto start = std::find(run.progress.begin(), run.progress.end(), std::make_pair(renderStart, juce::String("Enhancing")));
        ASSERT_NE(start, run.progress.end());
        auto renderBlocks = std::count_if(start + 1, run.progress.end(), [](const auto& p) { return p.second == "Enhancing"; });
        EXPECT_EQ(run.meterCalls, renderBlocks);
        EXPECT_GE(run.result.totalSeconds, run.result.renderSeconds);
        EXPECT_GT(run.result.renderSeconds, 0.0);
    }
}

// Cancelling at any block start of any pass leaves nothing behind, and an
// earlier result at the target survives; also with the passes' stages on
// threads of their own.
TEST(RunFrame, CancelAtAnyMomentLeavesNoFileAndKeepsTheEarlierResult)
{
    TempDir dir;
    auto in = makeSpeech(dir, "in.wav", "-r 16000 -c 2 -b 16");
    auto out = dir.file("in_LARIMO.wav");
    out.replaceWithText("earlier result");

    for (int threads : { 1, 2 })
    {
        EnhanceSettings settings;
        settings.blockSamples = 2048;
        settings.threads = threads;

        auto complete = enhance(in, dir.file("probe.wav"), settings);
        ASSERT_TRUE(complete.result.ok);
        dir.file("probe.wav").deleteFile();
        const int calls = (int) complete.progress.size();

        // The last two reports come after the last block start: too late to cancel.
        for (int k = 1; k < calls - 1; ++k)
        {
            SCOPED_TRACE(std::to_string(threads) + " threads, cancelled at progress call " + std::to_string(k));
            auto run = enhance(in, out, settings, [k](int call) { return call == k; });
            EXPECT_FALSE(run.result.ok);
            EXPECT_EQ(run.result.message, "Cancelled");
            EXPECT_EQ(out.loadFileAsString(), "earlier result");
            EXPECT_EQ(dir.allFiles(), juce::StringArray({ "in.wav", "in_LARIMO.wav" }));
        }
    }
}

TEST(RunFrame, AnExistingResultIsReplaced)
{
    TempDir dir;
    auto in = makeSpeech(dir, "in.wav", "-r 48000 -c 1 -b 16");
    auto out = dir.file("in_LARIMO.wav");
    out.replaceWithText("old");
    out.setReadOnly(true);

    auto run = enhance(in, out);
    ASSERT_TRUE(run.result.ok) << run.result.message;
    EXPECT_EQ(run.result.outputPath, out.getFullPathName());
    EXPECT_EQ(readAudio(out).bitsPerSample, 24);
    EXPECT_EQ(dir.allFiles(), juce::StringArray({ "in.wav", "in_LARIMO.wav" }));
}

TEST(RunFrame, AFolderInTheWayLeadsToTheNextFreeName)
{
    TempDir dir;
    auto in = makeSpeech(dir, "in.wav", "-r 48000 -c 1 -b 16");
    auto out = dir.file("in_LARIMO.wav");
    out.createDirectory();

    auto run = enhance(in, out);
    ASSERT_TRUE(run.result.ok) << run.result.message;
    EXPECT_EQ(run.result.outputPath, dir.file("in_LARIMO(2).wav").getFullPathName());
    EXPECT_EQ(readAudio(dir.file("in_LARIMO(2).wav")).bitsPerSample, 24);
}

// A target folder that cannot be created sends the result to Documents/LARIMO,
// then to the next free name there; with nowhere to write the run fails.
TEST(RunFrame, UnwritableTargetsFallBackToTheDocumentsFolder)
{
    TempDir dir;
    auto in = makeSpeech(dir, "in.wav", "-r 48000 -c 1 -b 16");
    dir.file("blocker").replaceWithText("a file where a folder should be");
    auto out = dir.file("blocker/sub/in_LARIMO.wav");
    auto home = dir.file("home");
    ScopedHome scopedHome(home);

    auto first = enhance(in, out);
    ASSERT_TRUE(first.result.ok) << first.result.message;
    EXPECT_EQ(first.result.outputPath, home.getChildFile("Documents/LARIMO/in_LARIMO.wav").getFullPathName());

    // a folder in the way in Documents/LARIMO as well
    auto fallback = home.getChildFile("Documents/LARIMO/in_LARIMO.wav");
    fallback.deleteFile();
    fallback.createDirectory();
    auto second = enhance(in, out);
    ASSERT_TRUE(second.result.ok) << second.result.message;
    EXPECT_EQ(second.result.outputPath, home.getChildFile("Documents/LARIMO/in_LARIMO(2).wav").getFullPathName());

    ScopedHome nowhere(dir.file("blocker"));
    auto third = enhance(in, out);
    EXPECT_FALSE(third.result.ok);
    EXPECT_EQ(third.result.message, "Cannot write the output file");
    EXPECT_EQ(third.result.outputPath, "");
}

// A write that fails half-way (here the file-size limit standing in for a full
// disk) is reported, removes the partial file and keeps the earlier result,
// on one thread and with the stages on threads of their own.
TEST(RunFrame, AFailedWriteLeavesNoPartialFile)
{
    TempDir dir;
    auto in = makeSpeech(dir, "in.wav", "-r 48000 -c 2 -b 16");
    auto out = dir.file("in_LARIMO.wav");
    out.replaceWithText("earlier result");

    for (int threads : { 1, 2 })
    {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        EnhanceSettings settings;
        settings.threads = threads;

        rlimit old {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = 200 * 1024;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

        auto run = enhance(in, out, settings);

        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);

        EXPECT_FALSE(run.result.ok);
        EXPECT_EQ(run.result.message, "Write failed (disk full?)");
        EXPECT_EQ(run.result.outputPath, "");  // nothing was written there
        EXPECT_EQ(out.loadFileAsString(), "earlier result");
        EXPECT_EQ(dir.allFiles(), juce::StringArray({ "in.wav", "in_LARIMO.wav" }));
    }
}

// The output folder removed while the render runs is not a full disk.
TEST(RunFrame, AnOutputFolderRemovedDuringTheRenderIsSaid)
{
    TempDir dir;
    auto in = makeSpeech(dir, "in.wav", "-r 16000 -c 1 -b 16");
    auto folder = dir.file("results");
    ASSERT_TRUE(folder.createDirectory());

    EnhanceSettings settings;
    settings.blockSamples = 2048;
    std::atomic<bool> cancel { false };
    const auto result = Enhancer::run(
        in, folder.getChildFile("in_LARIMO.wav"), settings,
        [&](float fraction, const juce::String&) {
            if (fraction > 0.6f)
                folder.deleteRecursively();
        },
        cancel, {});

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Cannot write the output file");
    EXPECT_EQ(result.outputPath, "");
    EXPECT_EQ(dir.allFiles(), juce::StringArray({ "in.wav" }));
}
