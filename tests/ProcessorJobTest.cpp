// The processor's job control through real files: load, start, progress,
// cancel, collect, and where results are written.

#include "Fixtures.h"
#include "ProcessorTestSupport.h"
#include "processor/PluginProcessor.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/wait.h>
#include <unistd.h>

using namespace larimo::test;

namespace
{

// Runs `body` in a child process, as the ordinary user "nobody" when the tests
// run as root (root may write anywhere), and returns its exit status.
int exitStatusAsOrdinaryUser(const std::function<int()>& body)
{
    // The child works on a copy of the process, so what the body changes in memory, HOME included,
    // is lost to the parent. Only the exit status and the files it writes come back.
    const auto child = fork();

    // A real exit status lies between 0 and 255, so -1 can never pass for success in a caller that
    // expects 0.
    if (child < 0)
        return -1;

    if (child == 0)
    {
        // The group has to go first: once setuid has given up root, setgid would be refused.
        // Status 10 keeps a failed change of user apart from the 11 and 12 that the bodies return.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(10);
        // _exit skips the exit handlers and the output buffers inherited from the parent, so
        // nothing is printed twice, and the child never goes on to run the remaining tests.
        _exit(body());
    }

    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal has no exit status. It is reported as -1, so a crash in the body
    // fails the caller's comparison with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test gets its own instance and so its own folder. The processors are locals of the test
// bodies, so they are gone before the folder and JUCE are torn down.
class ProcessorJob : public ::testing::Test
{
protected:
    // Polls like the editor's display timer until the job is collected.
    static void waitForJob(LarimoAudioProcessor& p)
    {
        // A job that never got collected still reads as running, which is what the assertion
        // catches. ASSERT_NE leaves only this helper and the calling test carries on, so tests
        // that need a certain outcome check jobState themselves.
        collectWhileJobRuns(p);
        ASSERT_NE(p.jobState.load(), LarimoAudioProcessor::running) << "job did not finish";
    }

    // Watches the worker's own flag and does not collect, so p.job stays in place and can still be
    // cancelled or replaced. Call it only between a start and the collection, because collecting
    // clears p.job.
    static void waitUntilFinished(LarimoAudioProcessor& p)
    {
        // Checks every 5 ms and gives up after 250 seconds, so a hung worker fails the test
        // instead of blocking the run.
        for (const auto start = juce::Time::getMillisecondCounterHiRes();
             ! p.job->finished.load() && juce::Time::getMillisecondCounterHiRes() - start < 250000.0;)
            juce::Thread::sleep(5);
        ASSERT_TRUE(p.job->finished.load());
    }

    // Takes the plain choice index and converts it to the 0 to 1 scale that hosts use: for
    // "target", index 2 is the last choice and becomes 1.0. The id must name an existing
    // parameter, since the pointer is used directly.
    static void setChoice(LarimoAudioProcessor& p, const char* id, int index)
    {
        auto* param = p.parameters.getParameter(id);
        param->setValueNotifyingHost(param->convertTo0to1((float) index));
    }

    // A recording long enough that a cancel right after the start lands mid-run.
    juce::File longRecording()
    {
        return makeSpeech(dir, "long.wav", "-r 16000 -c 1 -b 16", "repeat 60");
    }

    // Members are destroyed in reverse order, so JUCE is up before the folder is made and stays up
    // until the folder is gone.
    juce::ScopedJuceInitialiser_GUI juce;
    TempDir dir;
};

} // namespace

TEST_F(ProcessorJob, RunsACompleteJobAndPublishesTheResult)
{
    LarimoAudioProcessor p;
    auto in = makeSpeech(dir, "talk.flac", "-r 48000 -c 2 -b 16");
    juce::String error;
    ASSERT_TRUE(p.loadFile(in, error)) << error;

    EXPECT_TRUE(p.hasSource);
    EXPECT_EQ(p.sourceFormatName, "FLAC file");
    EXPECT_EQ(p.sourceSampleRate, 48000.0);
    EXPECT_EQ(p.sourceNumChannels, 2);
    EXPECT_EQ(p.jobState.load(), LarimoAudioProcessor::idle);

    // Both choices are set before the start because the job carries its own settings. Target index
    // 2 must arrive there as a -6 dB ceiling and oversampling index 0 as factor 1.
    setChoice(p, "target", 2);
    setChoice(p, "oversampling", 0);
    p.startEnhancement();
    // This cannot race with a fast worker: the state leaves running only when the job is
    // collected, and nothing has collected it yet. For the same reason p.job can still be read
    // below.
    EXPECT_EQ(p.jobState.load(), LarimoAudioProcessor::running);
    EXPECT_EQ(p.job->settings.ceilingDb, -6.0f);
    EXPECT_EQ(p.job->settings.oversampling, 1);
    EXPECT_EQ(p.job->getThreadName(), "LARIMO enhance");

    waitForJob(p);
    ASSERT_EQ(p.jobState.load(), LarimoAudioProcessor::done) << p.failureText;
    EXPECT_EQ(p.statusText, "Enhanced");
    EXPECT_EQ(p.progress.load(), 1.0f);
    EXPECT_EQ(p.getResultFile().getFullPathName(), p.lastResult.outputPath);
    EXPECT_EQ(p.getResultFile(), dir.file("talk_LARIMO.wav"));  // beside the source in a plug-in
    EXPECT_EQ(p.resultTarget, 2);
    EXPECT_EQ(p.resultOs, 0);
    EXPECT_GT(p.outputPeak[0].load(), 0.0f);  // the meter callback reached the maxima
    EXPECT_EQ(p.outputPeak[1].load(), p.outputPeak[0].load());
    // The expected mean square is the squared peak times 0.06: a peak of 0.5 would give 0.25 *
    // 0.06 = 0.015.
    EXPECT_FLOAT_EQ(p.outputMeanSquare[0].load(), p.outputPeak[0].load() * p.outputPeak[0].load() * 0.06f);
    EXPECT_TRUE(p.isResultCurrent());
}

TEST_F(ProcessorJob, ChoicesRoundAndClampIntoCeilingAndFactor)
{
    LarimoAudioProcessor p;
    // Each row is the raw value, the ceiling and the factor, with the same raw value written to
    // both parameters. Halves round up, so 1.5 becomes index 2 (-6 dB, factor 4) while 0.49 falls
    // to 0. Values outside the range clamp: -3 to index 0 and 7 to index 2. The factor doubles
    // with each index: 1, 2, 4.
    const std::tuple<float, float, int> cases[] = {
        { 0.0f, -0.3f, 1 }, { 1.0f, -3.0f, 2 }, { 2.0f, -6.0f, 4 }, { 1.5f, -6.0f, 4 }, { 0.49f, -0.3f, 1 },
        { -3.0f, -0.3f, 1 }, { 7.0f, -6.0f, 4 },
    };

    for (auto [raw, ceiling, factor] : cases)
    {
        SCOPED_TRACE(raw);
        p.targetParam->store(raw);  // raw values as a host or automation may leave them
        p.oversamplingParam->store(raw);
        EXPECT_EQ(p.getTargetIndex(), raw >= 1.5f ? 2 : raw >= 0.5f ? 1 : 0);

        auto in = makeSpeech(dir, "c.wav", "-r 8000 -c 1 -b 16");
        juce::String error;
        ASSERT_TRUE(p.loadFile(in, error));
        p.startEnhancement();
        EXPECT_EQ(p.job->settings.ceilingDb, ceiling);
        EXPECT_EQ(p.job->settings.oversampling, factor);
        // The job has to be collected before the next round, because loadFile refuses while a job
        // is running.
        waitForJob(p);
    }
}

TEST_F(ProcessorJob, ASecondStartWhileAJobWorksIsIgnored)
{
    LarimoAudioProcessor p;
    juce::String error;
    ASSERT_TRUE(p.loadFile(longRecording(), error));
    p.startEnhancement();
    // Kept only to compare identities. Collecting the job drops it, so this pointer must not be
    // followed after waitForJob.
    const auto* first = p.job.get();

    p.startEnhancement();
    EXPECT_EQ(p.job.get(), first) << "the running job is kept";
    EXPECT_TRUE(p.job->isThreadRunning());
    // A repeated start must not act as a cancel either, or the first job would end cancelled
    // instead of done.
    EXPECT_FALSE(p.cancelRequested.load());

    waitForJob(p);
    EXPECT_EQ(p.jobState.load(), LarimoAudioProcessor::done) << "and finishes normally";
}

TEST_F(ProcessorJob, LoadIsRefusedWhileAJobRuns)
{
    LarimoAudioProcessor p;
    auto in = longRecording();
    juce::String error;
    ASSERT_TRUE(p.loadFile(in, error));
    p.startEnhancement();

    auto other = makeSpeech(dir, "other.wav", "-r 8000 -c 1 -b 16");
    EXPECT_FALSE(p.loadFile(other, error));
    EXPECT_EQ(error, "Wait for the current job to finish");
    EXPECT_EQ(p.sourceFile, in);

    // With the job collected, the refusals below can only come from the files themselves and not
    // from the busy check above.
    waitForJob(p);
    EXPECT_EQ(p.jobState.load(), LarimoAudioProcessor::done);

    // A file that cannot be read is named, with the reason in plain words.
    dir.file("text.wav").replaceWithText("hello");
    dir.file("empty.mp3").create();
    dir.file("folder.wav").createDirectory();
    dir.file("notes.txt").replaceWithText("hello");
    // text.wav and notes.txt hold the same text, so their different messages come from the name
    // alone. gone.wav is deliberately never created.
    const std::pair<const char*, const char*> refused[] = {
        { "text.wav", "Cannot open text.wav: it is damaged or not the audio its name says" },
        { "empty.mp3", "Cannot open empty.mp3: it is empty" },
        { "folder.wav", "Cannot open folder.wav: it is a folder, not a recording" },
        { "gone.wav", "Cannot open gone.wav: it does not exist (moved or deleted?)" },
        { "notes.txt", "Cannot open notes.txt: it is not a recording LARIMO reads (WAV, AIFF, FLAC, MP3, Ogg, Opus, "
                       "M4A, W64, CAF or a video's sound)" },
    };

    for (const auto& [name, message] : refused)
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(p.loadFile(dir.file(name), error));
        EXPECT_EQ(error, message);
        EXPECT_EQ(p.jobState.load(), LarimoAudioProcessor::done);  // nothing else changed
        EXPECT_EQ(p.sourceFile, in);
    }
}

TEST_F(ProcessorJob, CancelEndsCancelledWithTheEngineMessage)
{
    LarimoAudioProcessor p;
    juce::String error;
    ASSERT_TRUE(p.loadFile(longRecording(), error));
    p.startEnhancement();
    // Only asks the worker to stop. The outcome is published by the collection, which is why the
    // state is still running on the next line.
    p.cancelEnhancement();
    EXPECT_EQ(p.jobState.load(), LarimoAudioProcessor::running);  // until collected

    waitForJob(p);
    EXPECT_EQ(p.jobState.load(), LarimoAudioProcessor::cancelled);
    EXPECT_EQ(p.failureText, "Cancelled");
    EXPECT_EQ(p.statusText, "Cancelled");
    // A default-constructed File is the answer when there is no result to offer.
    EXPECT_EQ(p.getResultFile(), juce::File());
    EXPECT_FALSE(dir.file("long_LARIMO.wav").exists());
}

TEST_F(ProcessorJob, AJobThatFinishedBeforeTheCancelEndsDone)
{
    LarimoAudioProcessor p;
    juce::String error;
    ASSERT_TRUE(p.loadFile(makeSpeech(dir, "short.wav", "-r 8000 -c 1 -b 16"), error));
    p.startEnhancement();
    // waitForJob would collect the job here and leave nothing for the late cancel to act on.
    waitUntilFinished(p);

    p.cancelEnhancement();
    // The request is recorded although it came too late, so the done state below must follow from
    // how the job ended and not from this flag.
    EXPECT_TRUE(p.cancelRequested.load());
    p.collectFinishedJob();
    EXPECT_EQ(p.jobState.load(), LarimoAudioProcessor::done);
}

TEST_F(ProcessorJob, AnUncollectedJobIsDroppedByANewStart)
{
    LarimoAudioProcessor p;
    juce::String error;
    ASSERT_TRUE(p.loadFile(makeSpeech(dir, "short.wav", "-r 8000 -c 1 -b 16"), error));
    p.startEnhancement();
    waitUntilFinished(p);

    // The first job ran with the default target, index 1. Choosing another one lets the ceiling
    // show which of the two jobs p.job holds.
    setChoice(p, "target", 0);
    p.startEnhancement();
    EXPECT_EQ(p.job->settings.ceilingDb, -0.3f);  // the new job
    EXPECT_FALSE(p.lastResult.ok);                 // the first result was never published
    EXPECT_EQ(p.resultTarget, 0);
    waitForJob(p);
    EXPECT_EQ(p.jobState.load(), LarimoAudioProcessor::done);
    // Collecting a job also releases it, so a null p.job means that nothing is waiting to be
    // collected.
    EXPECT_EQ(p.job, nullptr);
}

TEST_F(ProcessorJob, ResultIsCurrentOnlyForItsChoicesAndWhileItsFileExists)
{
    LarimoAudioProcessor p;
    juce::String error;
    ASSERT_TRUE(p.loadFile(makeSpeech(dir, "short.wav", "-r 8000 -c 1 -b 16"), error));
    EXPECT_FALSE(p.isResultCurrent());
    p.startEnhancement();
    waitForJob(p);
    ASSERT_TRUE(p.isResultCurrent());

    setChoice(p, "target", 0);
    EXPECT_FALSE(p.isResultCurrent());
    // Going back to the rendered choice makes the result current again, so the answer comes from
    // comparing choices and not from a flag set by any change. Indices 1 and 2 are the defaults
    // the render was made with.
    setChoice(p, "target", 1);
    EXPECT_TRUE(p.isResultCurrent());
    setChoice(p, "oversampling", 1);
    EXPECT_FALSE(p.isResultCurrent());
    setChoice(p, "oversampling", 2);
    EXPECT_TRUE(p.isResultCurrent());

    // The choices still match at this point, so only the missing file can turn the answer to
    // false.
    p.getResultFile().deleteFile();
    EXPECT_FALSE(p.isResultCurrent());
}

// Standalone: renders go into the work folder and a new load deletes the old one.
// Plug-in: renders go beside the source and stay.
TEST_F(ProcessorJob, StandaloneRendersIntoItsWorkFolderAndPluginBesideTheSource)
{
    auto first = makeSpeech(dir, "first.wav", "-r 8000 -c 1 -b 16");
    auto second = makeSpeech(dir, "second.wav", "-r 8000 -c 1 -b 16");
    juce::String error;

    LarimoAudioProcessor standalone;
    // Set by hand, since the test creates the processor directly. This flag is what sends the
    // render to workFolder; the plug-in half below leaves it unset.
    standalone.isStandaloneApp = true;
    standalone.workFolder = dir.file("work");  // created on demand
    ASSERT_TRUE(standalone.loadFile(first, error));
    standalone.startEnhancement();
    waitForJob(standalone);
    auto rendered = standalone.getResultFile();
    EXPECT_EQ(rendered, dir.file("work/first_LARIMO.wav"));
    EXPECT_TRUE(rendered.existsAsFile());
    // A made-up path, there only to show that the next load clears it.
    standalone.exportedPath = "/somewhere/exported.wav";

    ASSERT_TRUE(standalone.loadFile(second, error));
    EXPECT_FALSE(rendered.exists());
    EXPECT_EQ(standalone.exportedPath, "");
    // -1 matches none of the choice indices 0 to 2, so no choice can make the dropped result look
    // current.
    EXPECT_EQ(standalone.resultTarget, -1);

    LarimoAudioProcessor plugin;
    ASSERT_TRUE(plugin.loadFile(first, error));
    plugin.startEnhancement();
    waitForJob(plugin);
    // The name is still free beside the source because the standalone render of the same recording
    // went to the work folder.
    EXPECT_EQ(plugin.getResultFile(), dir.file("first_LARIMO.wav"));
    ASSERT_TRUE(plugin.loadFile(second, error));
    EXPECT_TRUE(dir.file("first_LARIMO.wav").existsAsFile());
}

// In a plug-in, a source in a folder the process cannot write to renders into
// Documents/LARIMO. root may write anywhere, so the check runs as an ordinary
// user in a child process.
TEST(ProcessorOutput, PluginRendersFromAReadOnlyFolderIntoDocuments)
{
    TempDir dir;
    auto sources = dir.file("sources");
    sources.createDirectory();
    auto in = makeSpeech(dir, "sources/talk.wav", "-r 8000 -c 1 -b 16");
    auto home = dir.file("home");
    home.createDirectory();
    // The recording is made before this, while its folder is still writable. Mode 755 lets the
    // other user pass through the temporary folder, 555 lets it read the source but create nothing
    // beside it, and 777 lets it create Documents in the home.
    ASSERT_EQ(shell("chmod 755 " + q(dir.path().getFullPathName()) + " && chmod 555 " + q(sources.getFullPathName())
                    + " && chmod 777 " + q(home.getFullPathName())),
              0);

    const auto status = exitStatusAsOrdinaryUser([&] {
        // Set in the child only, and before JUCE and the processor exist, so that the documents
        // folder is looked up under the test's home.
        setenv("HOME", home.getFullPathName().toRawUTF8(), 1);

        juce::ScopedJuceInitialiser_GUI juceInit;
        LarimoAudioProcessor p;
        juce::String error;
        // Test assertions made in the child would not reach the parent's report, so each failure
        // gets its own status: 11 for a refused load, 12 for a wrong outcome or place.
        if (! p.loadFile(in, error))
            return 11;
        p.startEnhancement();
        collectWhileJobRuns(p);
        return p.jobState.load() == LarimoAudioProcessor::done
                       && p.getResultFile() == home.getChildFile("Documents/LARIMO/talk_LARIMO.wav")
                   ? 0
                   : 12;
    });

    EXPECT_EQ(status, 0);
    EXPECT_TRUE(home.getChildFile("Documents/LARIMO/talk_LARIMO.wav").existsAsFile());
}

// Someone else's earlier result in a shared folder with the sticky bit (like
// /tmp) cannot be replaced: the render lands in the next free name instead.
TEST(ProcessorOutput, SomeoneElsesFileInAStickyFolderIsLeftAlone)
{
    TempDir dir;
    auto shared = dir.file("shared");
    shared.createDirectory();
    auto in = makeSpeech(dir, "shared/talk.wav", "-r 8000 -c 1 -b 16");
    auto theirs = shared.getChildFile("talk_LARIMO.wav");
    theirs.replaceWithText("their result");
    // With the sticky bit anyone may create files here, but only a file's owner, the folder's
    // owner or root may replace or remove one. Mode 644 keeps the source readable for the other
    // user.
    ASSERT_EQ(shell("chmod 755 " + q(dir.path().getFullPathName()) + " && chmod 1777 " + q(shared.getFullPathName())
                    + " && chmod 644 " + q(in.getFullPathName())),
              0);

    // Without root the child would run as the same user, own the earlier result and be free to
    // replace it, so the test would prove nothing.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to own the earlier result as another user";

    const auto status = exitStatusAsOrdinaryUser([&] {
        std::atomic<bool> cancel { false };
        // The engine is called directly with the taken path as its output, so the move to the free
        // name "talk_LARIMO(2).wav" is the engine's own doing and not the processor's.
        auto result = larimo::Enhancer::run(in, theirs, {}, nullptr, cancel, nullptr);
        return result.ok && result.outputPath == shared.getChildFile("talk_LARIMO(2).wav").getFullPathName() ? 0 : 12;
    });

    EXPECT_EQ(status, 0);
    EXPECT_EQ(theirs.loadFileAsString(), "their result");
}

TEST_F(ProcessorJob, FixedAnswersAndBuses)
{
    LarimoAudioProcessor p;
    EXPECT_EQ(p.getName(), "LARIMO");
    EXPECT_FALSE(p.acceptsMidi());
    EXPECT_FALSE(p.producesMidi());
    EXPECT_TRUE(p.hasEditor());
    EXPECT_EQ(p.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(p.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(p.getMainBusNumInputChannels(), 2);

    using Set = juce::AudioChannelSet;
    // Builds a layout with one input and one output bus. The checks below show that both must have
    // the same channel set and that it must be mono or stereo: matching 5.1 is still refused.
    auto layout = [](Set in, Set out) {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add(in);
        l.outputBuses.add(out);
        return l;
    };
    EXPECT_TRUE(p.isBusesLayoutSupported(layout(Set::mono(), Set::mono())));
    EXPECT_TRUE(p.isBusesLayoutSupported(layout(Set::stereo(), Set::stereo())));
    EXPECT_FALSE(p.isBusesLayoutSupported(layout(Set::mono(), Set::stereo())));
    EXPECT_FALSE(p.isBusesLayoutSupported(layout(Set::create5point1(), Set::create5point1())));
}

// The same choices give the same file: the application's render of a
// recording is, byte for byte, the tool's with the matching options.
TEST_F(ProcessorJob, TheApplicationRendersWhatTheToolRendersForTheSameChoices)
{
    const auto in = makeSpeech(dir, "interview.wav", "-r 44100 -c 2 -b 16");

    struct Case
    {
        int loudness;
        bool voices, deEss;
        int target, quality;
        const char* options;
    };
    // Loudness 1, 2 and 3 pair with the podcast, streaming and broadcast presets, and 0 with a
    // command that names none. Voices on or off pairs with the leveller "voices" or "classic", and
    // quality 0 and 1 with "normal" and "hq". Options a preset already covers are left out of the
    // command.
    const Case cases[] = {
        { 1, true, true, 1, 2, "--preset podcast" },
        { 2, true, true, 1, 2, "--preset streaming" },
        { 3, true, true, 1, 1, "--preset broadcast --quality hq" },
        { 1, false, false, 2, 2, "--preset podcast --leveller classic --de-ess off" },
        { 0, true, false, 0, 0, "--target 0 --quality normal --leveller voices" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.options);
        // A fresh processor for each row, so no choice carries over from the row before.
        LarimoAudioProcessor p;
        p.isStandaloneApp = true;
        p.workFolder = dir.file("work");
        p.workFolder.createDirectory();
        juce::String error;
        ASSERT_TRUE(p.loadFile(in, error));

        // As the user clicks: the preset first, then the toggles and rows.
        p.chooseLoudness(c.loudness);
        setChoice(p, "voices", c.voices ? 1 : 0);
        setChoice(p, "deEss", c.deEss ? 1 : 0);
        setChoice(p, "target", c.target);
        setChoice(p, "oversampling", c.quality);
        p.startEnhancement();
        waitForJob(p);
        ASSERT_EQ(p.jobState.load(), LarimoAudioProcessor::done);

        const auto tool = dir.file("tool.wav");
        // The paths are quoted but the options are not, because the shell has to split them into
        // separate words.
        ASSERT_EQ(shell(q(LARIMO_CLI_PATH) + " --quiet " + c.options + " -o " + q(tool.getFullPathName()) + " "
                        + q(in.getFullPathName())),
                  0);
        EXPECT_TRUE(p.getResultFile().hasIdenticalContentTo(tool));
        // Removed so that the next row can only be compared with a file the tool has just written.
        tool.deleteFile();
    }
}
