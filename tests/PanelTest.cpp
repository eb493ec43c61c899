// The editor, the main panel and the drop zone against a real processor: the
// status line for every state, the Enhance action, export on real files, the
// editor's size and "uiWidth", the format line, drops, and a source with a
// very long name going all the way through enhance and export.

#include "BareXServer.h"
#include "Fixtures.h"
#include "ProcessorTestSupport.h"
#include "RecordedVoices.h"
#include "processor/PluginProcessor.h"
#include "ui/PluginEditor.h"

#include <gtest/gtest.h>

#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace larimo::test;

namespace
{

class Panel : public ::testing::Test
{
protected:
    // Polls like the display timer until the job is collected.
    static void finishJob(LarimoMainPanel& panel)
    {
        whileJobRuns(panel.processor, [&] { panel.frame(1.0 / 30.0); });
        ASSERT_EQ(panel.processor.jobState.load(), LarimoAudioProcessor::done);
    }

    // A processor as the standalone application sets it up, with its work folder.
    void makeStandalone(LarimoAudioProcessor& p)
    {
        p.isStandaloneApp = true;
        p.workFolder = dir.file("work");
        p.workFolder.createDirectory();
    }

    // Pretends a finished, current job for `result` with the given speed figures.
    static void pretendDone(LarimoAudioProcessor& p, const juce::File& result, juce::int64 length, double seconds)
    {
        const juce::ScopedLock lock(p.statusLock);
        p.resultFile = result;
        p.rememberChoicesOfResult();
        p.lastResult = {};
        p.lastResult.ok = true;
        p.lastResult.sampleRate = 48000.0;
        p.lastResult.lengthInSamples = length;
        p.lastResult.totalSeconds = seconds;
        p.jobState = LarimoAudioProcessor::done;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    TempDir dir;
};

} // namespace

TEST_F(Panel, StatusLineAndModeForEveryState)
{
    for (bool standalone : { true, false })
    {
        SCOPED_TRACE(standalone ? "standalone" : "plug-in");
        LarimoAudioProcessor p;
        p.isStandaloneApp = standalone;
        LarimoMainPanel panel(p);
        const auto status = [&] { return panel.decideStatus(); };

        EXPECT_EQ(status().text, "Drop a podcast / voice file below to start");
        EXPECT_EQ(status().mode, EnhanceButton::noFile);

        juce::String error;
        ASSERT_TRUE(p.loadFile(makeSpeech(dir, "take.wav", "-r 8000 -c 1 -b 16"), error));
        setChoice(p, "target", 0);
        setChoice(p, "oversampling", 0);
        EXPECT_EQ(status().text, "Ready: 0 dB peak ceiling, Quality Normal");
        EXPECT_EQ(status().mode, EnhanceButton::ready);
        setChoice(p, "target", 2);
        setChoice(p, "oversampling", 1);
        EXPECT_EQ(status().text, "Ready: -6 dB peak ceiling, Quality HQ");
        setChoice(p, "loudness", 1);
        EXPECT_EQ(status().text, "Ready: Podcast (-16 LUFS, -1 dBTP), Quality HQ");
        setChoice(p, "loudness", 0);

        p.jobState = LarimoAudioProcessor::running;
        EXPECT_EQ(status().text, standalone ? "Working - much faster than real time"
                                            : "Working offline - much faster than real time. You can keep working in "
                                              "your DAW.");
        EXPECT_EQ(status().mode, EnhanceButton::working);

        // Done: 150000 samples at 48 kHz (3.125 s) in 0.3125 s is 10x real time.
        const auto result = dir.file("take_LARIMO.wav");
        result.replaceWithText("RIFF");
        pretendDone(p, result, 150000, 0.3125);
        EXPECT_EQ(status().text, standalone ? "Enhanced: 10x real time" : "Saved take_LARIMO.wav: 10x real time");
        EXPECT_EQ(status().mode, EnhanceButton::done);
        EXPECT_TRUE(status().finished);

        // The result in plain words, rounded as shown.
        {
            const juce::ScopedLock lock(p.statusLock);
            p.lastResult.loudnessLufs = -16.04f;
            p.lastResult.truePeakDb = -1.06f;
            p.lastResult.nrDepthDb = -24.3f;
            p.lastResult.leveller = larimo::Leveller::voices;
            p.lastResult.voiceCount = 2;
            p.lastResult.totalSeconds = 0.0;  // no speed figure
        }
        const juce::String summary(juce::CharPointer_UTF8(
            "-16.0 LUFS \xc2\xb7 -1.1 dBTP \xc2\xb7 noise -24 dB \xc2\xb7 2 voices levelled"));
        EXPECT_EQ(status().text, (standalone ? "Enhanced: " : "Saved take_LARIMO.wav: ") + summary);

        if (standalone)
        {
            {
                const juce::ScopedLock lock(p.statusLock);
                p.exportedPath = dir.file("final cut.wav").getFullPathName();
            }
            EXPECT_EQ(status().text, "Exported final cut.wav: " + summary);

            // An encoded export: what the delivered file measures.
            {
                const juce::ScopedLock lock(p.statusLock);
                p.exportedPath = dir.file("final cut.mp3").getFullPathName();
                p.exportedLoudnessLufs = -15.96f;
                p.exportedTruePeakDb = -1.23f;
            }
            EXPECT_TRUE(status().text.startsWith(juce::CharPointer_UTF8("Exported final cut.mp3: -16.0 LUFS \xc2\xb7 -1.2 dBTP")))
                << status().text;
        }

        // Changing a toggle or the loudness makes the result stale too.
        for (const char* id : { "voices", "deEss", "declick", "breaths", "shortenPauses", "loudness" })
        {
            SCOPED_TRACE(id);
            setChoice(p, id, 1);
            EXPECT_EQ(status().text, "Settings changed - press Enhance Audio to render again");
            setChoice(p, id, 0);
            EXPECT_TRUE(status().finished);
        }

        setChoice(p, "oversampling", 2);  // settings changed since the render
        EXPECT_EQ(status().text, "Settings changed - press Enhance Audio to render again");
        EXPECT_EQ(status().mode, EnhanceButton::ready);
        EXPECT_FALSE(status().finished);
        setChoice(p, "oversampling", 1);
        result.deleteFile();  // the render vanished
        EXPECT_EQ(status().text, "Settings changed - press Enhance Audio to render again");

        p.jobState = LarimoAudioProcessor::failed;
        {
            const juce::ScopedLock lock(p.statusLock);
            p.failureText = "Cannot write the output file";
        }
        EXPECT_EQ(status().text, "Failed: Cannot write the output file");
        EXPECT_EQ(status().mode, EnhanceButton::ready);

        p.jobState = LarimoAudioProcessor::cancelled;
        EXPECT_EQ(status().text, "Cancelled");
        EXPECT_EQ(status().mode, EnhanceButton::ready);
    }
}

TEST_F(Panel, EnhanceActionCancelsDoesNothingOrStarts)
{
    LarimoAudioProcessor p;
    LarimoMainPanel panel(p);
    juce::String error;
    ASSERT_TRUE(p.loadFile(makeSpeech(dir, "talk.wav", "-r 8000 -c 1 -b 16", "repeat 20"), error));

    // Ready: starts a job, and the button shows it at once.
    panel.enhanceAction();
    EXPECT_EQ(p.jobState.load(), LarimoAudioProcessor::running);
    EXPECT_EQ(panel.enhanceButton.mode, EnhanceButton::working);
    EXPECT_EQ(panel.statusLine, "Working offline - much faster than real time. You can keep working in your DAW.");

    // Working: a press cancels.
    panel.enhanceAction();
    EXPECT_TRUE(p.cancelRequested.load());
    whileJobRuns(p, [&] { panel.frame(1.0 / 30.0); });
    EXPECT_EQ(p.jobState.load(), LarimoAudioProcessor::cancelled);
    EXPECT_EQ(panel.statusLine, "Cancelled");
    EXPECT_EQ(panel.enhanceButton.mode, EnhanceButton::ready);

    // Done and current: a press does nothing; the flash came with the finish.
    panel.enhanceAction();
    finishJob(panel);
    EXPECT_EQ(panel.enhanceButton.mode, EnhanceButton::done);
    const auto result = p.getResultFile();
    panel.enhanceAction();
    EXPECT_EQ(p.job, nullptr);
    EXPECT_EQ(p.jobState.load(), LarimoAudioProcessor::done);

    // A changed setting renders again.
    setChoice(p, "target", 0);
    panel.enhanceAction();
    EXPECT_EQ(p.jobState.load(), LarimoAudioProcessor::running);
    finishJob(panel);
    EXPECT_EQ(p.resultTarget, 0);
}

TEST_F(Panel, CompletionFlashLastsOnePointTwoSeconds)
{
    LarimoAudioProcessor p;
    LarimoMainPanel panel(p);
    juce::String error;
    ASSERT_TRUE(p.loadFile(makeSpeech(dir, "talk.wav", "-r 8000 -c 1 -b 16"), error));
    panel.enhanceAction();
    ASSERT_EQ(panel.enhanceButton.mode, EnhanceButton::working);

    while (p.jobState.load() == LarimoAudioProcessor::running)
    {
        juce::Thread::sleep(5);
        panel.frame(1.0 / 30.0);
    }

    // The tick that saw the finish set 1.2 s and took one step off.
    EXPECT_NEAR(panel.enhanceButton.flashTime, 1.2f - 1.0f / 30.0f, 1e-5f);
    for (int i = 0; i < 35; ++i)
        panel.frame(1.0 / 30.0);
    EXPECT_EQ(panel.enhanceButton.flashTime, 0.0f);
}

TEST_F(Panel, MetersFollowTheAccumulatorsWithTheirBallistics)
{
    LarimoAudioProcessor p;
    LarimoMainPanel panel(p);

    p.inputPeak[0] = 1.0f;  // 0 dB
    p.inputMeanSquare[0] = 0.1f;  // -10 dB
    panel.frame(1.0 / 30.0);
    auto& d = panel.inputMeter.channels[0];
    EXPECT_NEAR(d.displayPeakDb, 0.0f, 1e-4f);
    EXPECT_NEAR(d.displayRmsDb, -10.0f, 1e-4f);
    EXPECT_EQ(p.inputPeak[0].load(), 0.0f) << "taken, not copied";

    // Silence: the peak falls 30 dB/s, the hold waits 1.5 s, then falls 20 dB/s.
    for (int i = 0; i < 30; ++i)
        panel.frame(1.0 / 30.0);
    EXPECT_NEAR(d.displayPeakDb, -30.0f, 1e-3f);
    EXPECT_NEAR(d.displayRmsDb, -28.0f, 1e-3f);
    EXPECT_EQ(d.holdDb, 0.0f);
    for (int i = 0; i < 30; ++i)
        panel.frame(1.0 / 30.0);
    EXPECT_LT(d.holdDb, 0.0f);
    // Ticks 46 to 60 of silence have an age above 1.5 s: 15 x 20 dB / 30
    // (one tick either way for how the ages add up in floats).
    EXPECT_NEAR(d.holdDb, -10.0f, 20.0f / 30.0f + 1e-3f);
    for (int i = 0; i < 60; ++i)
        panel.frame(1.0 / 30.0);
    EXPECT_NEAR(d.displayPeakDb, -120.0f, 1e-3f) << "0 dB to -120 dB in 4 s";
    EXPECT_EQ(panel.inputMeter.maxPeakDb, 0.0f);
}

// ============================================================================
// Export

TEST_F(Panel, ExportMovesOutOfTheWorkFolderThenCopies)
{
    LarimoAudioProcessor p;
    makeStandalone(p);
    LarimoMainPanel panel(p);
    auto& zone = panel.dropZone;
    juce::String error;
    ASSERT_TRUE(p.loadFile(makeSpeech(dir, "talk.wav", "-r 8000 -c 1 -b 16"), error));

    zone.exportTo(dir.file("early.wav"));
    EXPECT_EQ(zone.notice, "Nothing to export yet");

    panel.enhanceAction();
    finishJob(panel);
    const auto render = p.getResultFile();
    ASSERT_TRUE(render.isAChildOf(p.workFolder));
    const auto bytes = render.getSize();

    // First export, typed without an extension: moved out of the work folder.
    zone.exportTo(dir.file("exports/first"));
    const auto first = dir.file("exports/first.wav");
    EXPECT_EQ(zone.notice, "");
    EXPECT_TRUE(first.existsAsFile());
    EXPECT_EQ(first.getSize(), bytes);
    EXPECT_FALSE(render.exists()) << "moved, not copied";
    EXPECT_EQ(p.getResultFile(), first);
    EXPECT_EQ(p.exportedPath, first.getFullPathName());
    EXPECT_NE(p.afterReaderSource, nullptr) << "preview follows the moved file";
    panel.frame(0.0);
    EXPECT_TRUE(panel.statusLine.startsWith("Exported first.wav: ")) << panel.statusLine;
    EXPECT_TRUE(panel.statusLine.contains(" LUFS")) << panel.statusLine;
    EXPECT_TRUE(zone.showFileButton.isVisible());

    // Second export as .aiff: a .wav copy of the first export.
    zone.exportTo(dir.file("second.aiff"));
    const auto second = dir.file("second.wav");
    EXPECT_TRUE(second.existsAsFile());
    EXPECT_TRUE(first.existsAsFile());
    EXPECT_EQ(p.getResultFile(), first);
    EXPECT_EQ(p.exportedPath, second.getFullPathName());
    EXPECT_EQ(zone.exportButton.subtitle, "saved: second.wav");

    // The result itself: only recorded as exported.
    zone.exportTo(first);
    EXPECT_EQ(p.exportedPath, first.getFullPathName());
    EXPECT_EQ(zone.notice, "");

    // A target that cannot be written: a clear message, nothing half-written,
    // the result untouched and still previewed.
    zone.exportTo(juce::File("/proc/larimo-no-such-folder/out.wav"));
    EXPECT_EQ(zone.notice, "Could not save /proc/larimo-no-such-folder/out.wav (disk full or no write access?)");
    EXPECT_TRUE(first.existsAsFile());
    EXPECT_NE(p.afterReaderSource, nullptr);

    // The render is gone.
    first.deleteFile();
    zone.exportTo(dir.file("third.wav"));
    EXPECT_EQ(zone.notice, "The enhanced audio is missing - press Enhance Audio again");
    EXPECT_FALSE(dir.file("third.wav").exists());
}

// SHOW FILE hands the result's folder to the file manager as one argument,
// never through a shell (a folder's name may hold quotes and $(...)), and
// reaps the opener once it ends; one that cannot show it is said.
TEST_F(Panel, ShowFileOpensTheFolderWithoutAShell)
{
    LarimoAudioProcessor p;
    LarimoMainPanel panel(p);
    auto& zone = panel.dropZone;
    const auto folder = dir.file("it's \"$(touch pwned)\" `touch pwned`");
    ASSERT_TRUE(folder.createDirectory());
    const auto result = folder.getChildFile("take_LARIMO.wav");
    ASSERT_TRUE(result.replaceWithText("RIFF"));
    pretendDone(p, result, 48000, 1.0);

    const auto log = dir.file("shown.txt");
    const auto opener = dir.file("opener");
    ASSERT_TRUE(opener.replaceWithText("#!/bin/sh\nprintf '%s' \"$1\" > " + juce::String(q(log.getFullPathName())) + "\n",
                                       false, false, "\n"));
    ASSERT_TRUE(opener.setExecutePermission(true));

    const auto waitForOpener = [&] {
        for (int i = 0; i < 500 && zone.fileManager != nullptr; ++i)
        {
            juce::Thread::sleep(10);
            zone.refresh();
        }
    };

    zone.fileManagerCommand = opener.getFullPathName();
    zone.showFile();
    waitForOpener();
    EXPECT_EQ(zone.fileManager, nullptr);  // reaped: no zombie left
    EXPECT_EQ(log.loadFileAsString(), folder.getFullPathName());
    EXPECT_FALSE(juce::File::getCurrentWorkingDirectory().getChildFile("pwned").exists());
    EXPECT_EQ(zone.notice, "");

    zone.fileManagerCommand = dir.file("no-such-file-manager").getFullPathName();
    zone.showFile();
    waitForOpener();
    EXPECT_EQ(zone.notice, "No file manager could show " + folder.getFullPathName());
}

// A name ending in .mp3 (or .m4a, .opus, .flac) is encoded on a thread of
// its own, the export button showing how far; the render stays where it was,
// and the file appears only when it is complete: a zone that goes away while
// encoding leaves nothing.
TEST_F(Panel, ExportEncodesTheFormatItsNameAsksFor)
{
    LarimoAudioProcessor p;
    makeStandalone(p);
    LarimoMainPanel panel(p);
    auto& zone = panel.dropZone;
    juce::String error;
    ASSERT_TRUE(p.loadFile(makeSpeech(dir, "talk.wav", "-r 44100 -c 2 -b 16", "repeat 9"), error));
    panel.enhanceAction();
    finishJob(panel);
    const auto render = p.getResultFile();

    const auto target = dir.file("episode.mp3");
    zone.exportTo(target);
    ASSERT_TRUE(p.isExporting());
    EXPECT_TRUE(zone.exportButton.subtitle.startsWith("encoding MP3 ")) << zone.exportButton.subtitle;
    zone.exportTo(dir.file("another.flac"));
    EXPECT_EQ(zone.notice, "Still encoding episode.mp3");

    for (int i = 0; i < 3000 && p.isExporting(); ++i)
    {
        juce::Thread::sleep(10);
        zone.refresh();
    }

    ASSERT_FALSE(p.isExporting());
    EXPECT_EQ(zone.notice, "");
    EXPECT_EQ(p.exportedPath, target.getFullPathName());
    EXPECT_EQ(zone.exportButton.subtitle, "saved: episode.mp3");
    EXPECT_TRUE(render.existsAsFile());
    std::string codec;
    ASSERT_EQ(shell("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of default=nw=1:nk=1 "
                        + q(target.getFullPathName()), &codec), 0);
    EXPECT_EQ(codec, "mp3\n");

    // Cancelled, and with the processor going away, as when the window closes.
    zone.exportTo(dir.file("gone.opus"));
    EXPECT_TRUE(p.isExporting());
    p.cancelExport();
    EXPECT_FALSE(dir.file("gone.opus").exists());
    {
        LarimoAudioProcessor leaving;
        ASSERT_TRUE(leaving.loadFile(p.sourceFile, error));
        leaving.startEnhancement();
        collectWhileJobRuns(leaving);
        ASSERT_TRUE(leaving.startExport(dir.file("gone too.m4a"), larimo::DeliveryFormat::m4a, error)) << error;
    }
    EXPECT_FALSE(dir.file("gone too.m4a").exists());
    for (const auto& name : dir.allFiles())
        EXPECT_FALSE(name.endsWith(".part")) << name;
}

TEST_F(Panel, ExportOverAFileThatCannotBeReplacedKeepsPreviewWorking)
{
    // Root may replace anything: the refusal is tried as an ordinary user, in
    // a folder that user may read but not write.
    const auto source = makeSpeech(dir, "talk.wav", "-r 8000 -c 1 -b 16");
    const auto render = makeSpeech(dir, "talk_LARIMO.wav", "-r 8000 -c 1 -b 24");
    const auto locked = dir.file("locked/talk_LARIMO.wav");
    locked.getParentDirectory().createDirectory();
    locked.replaceWithText("an older export");
    for (const auto& f : { dir.path(), locked.getParentDirectory() })
        ::chmod(f.getFullPathName().toRawUTF8(), 0755);
    for (const auto& f : { source, render, locked })
        ::chmod(f.getFullPathName().toRawUTF8(), 0644);

    const auto child = fork();
    ASSERT_GE(child, 0);

    if (child == 0)
    {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(10);

        LarimoAudioProcessor p;
        p.previewAvailable = true;
        juce::String error;
        if (! p.loadFile(source, error))
            _exit(11);
        pretendDone(p, render, 1000, 1.0);
        p.refreshPreviewSources();
        DropZone zone(p);
        zone.exportTo(locked);

        const bool refused = zone.notice == "Cannot replace talk_LARIMO.wav (is it open in another program?)";
        const bool kept = locked.loadFileAsString() == "an older export";
        const bool preview = p.beforeReaderSource != nullptr && p.afterReaderSource != nullptr;
        _exit(refused ? (kept ? (preview ? 0 : 14) : 13) : 12);
    }

    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no user switch, 11 load, 12 message, 13 old file, 14 preview";
}

TEST_F(Panel, ALongSourceNameEnhancesAndExports)
{
    // A 240-byte stem, partly two-byte characters: "<stem>_LARIMO.wav" is 251
    // bytes, and the hidden temporary names beside it would pass 255.
    juce::String stem;
    for (int i = 0; i < 80; ++i)
        stem << juce::String(juce::CharPointer_UTF8("\xc3\xa9"));  // é
    stem << juce::String::repeatedString("a", 80);
    ASSERT_EQ(stem.getNumBytesAsUTF8(), 240u);

    LarimoAudioProcessor p;
    makeStandalone(p);
    LarimoMainPanel panel(p);
    juce::String error;
    ASSERT_TRUE(p.loadFile(makeSpeech(dir, stem + ".wav", "-r 8000 -c 1 -b 16"), error));
    panel.enhanceAction();
    finishJob(panel);
    EXPECT_EQ(p.getResultFile().getFileName(), stem + "_LARIMO.wav");

    const auto target = dir.file("out").getChildFile(stem + "_LARIMO.wav");
    panel.dropZone.exportTo(target);
    EXPECT_EQ(panel.dropZone.notice, "");
    EXPECT_TRUE(target.existsAsFile());

    panel.dropZone.exportTo(dir.file(stem + "_LARIMO.wav"));  // a copy this time
    EXPECT_EQ(panel.dropZone.notice, "");
    EXPECT_TRUE(dir.file(stem + "_LARIMO.wav").existsAsFile());
}

// ============================================================================
// Drop zone, editor

TEST_F(Panel, DropsLoadTheFirstAcceptedFileAndNotWhileWorking)
{
    LarimoAudioProcessor p;
    LarimoMainPanel panel(p);
    auto& zone = panel.dropZone;
    const auto wav = makeSpeech(dir, "take.MP3.wav", "-r 8000 -c 1 -b 16");
    const auto text = dir.file("notes.txt");
    text.replaceWithText("hello");
    const juce::StringArray files { text.getFullPathName(), wav.getFullPathName(), dir.file("b.flac").getFullPathName() };

    EXPECT_TRUE(panel.isInterestedInFileDrag(files));
    EXPECT_FALSE(zone.isInterestedInFileDrag({ text.getFullPathName() }));
    EXPECT_TRUE(DropZone::isAcceptedSource(juce::File("/x/take.MP3")));
    EXPECT_TRUE(DropZone::isAcceptedSource(juce::File("/x/take.bwf")));
    EXPECT_TRUE(DropZone::isAcceptedSource(juce::File("/x/memo.m4a")));
    EXPECT_FALSE(DropZone::isAcceptedSource(juce::File("/x/take.pdf")));

    panel.filesDropped(files, 10, 10);
    EXPECT_EQ(p.sourceFile, wav);

    // A fake WAV says why it cannot be loaded.
    const auto fake = dir.file("fake.wav");
    fake.replaceWithText("not audio");
    zone.filesDropped({ fake.getFullPathName() }, 0, 0);
    EXPECT_EQ(zone.notice, "Cannot open fake.wav: it is damaged or not the audio its name says");
    EXPECT_EQ(p.sourceFile, wav);

    p.jobState = LarimoAudioProcessor::running;
    EXPECT_FALSE(zone.isInterestedInFileDrag(files));
    p.jobState = LarimoAudioProcessor::idle;
}

TEST_F(Panel, FormatLine)
{
    struct Case
    {
        juce::int64 length;
        double rate;
        int channels;
        const char* expected;
    };
    const Case cases[] = {
        { (juce::int64) (3725.4 * 48000), 48000.0, 2, "1:02:05   48.0 kHz   Stereo" },
        { (juce::int64) (59.6 * 44100), 44100.0, 1, "1:00   44.1 kHz   Mono" },
        { 185 * 8000, 8000.0, 3, "3:05   8.0 kHz   3 ch" },
        { 0, 0.0, 2, "0:00   0.0 kHz   Stereo" },
    };

    for (const auto& c : cases)
        EXPECT_EQ(DropZone::formatLine(c.length, c.rate, c.channels), c.expected);
}

TEST_F(Panel, EditorOpensAtTheStoredWidthAndKeepsTheAspectRatio)
{
    struct Case
    {
        int stored;  // 0: no property
        int width, height;
    };
    for (const auto& c : { Case { 0, 860, 600 }, Case { 500, 602, 420 }, Case { 2000, 1720, 1200 },
                           Case { 1000, 1000, 698 } })
    {
        SCOPED_TRACE(c.stored);
        LarimoAudioProcessor p;
        if (c.stored != 0)
            p.parameters.state.setProperty("uiWidth", c.stored, nullptr);

        LarimoAudioProcessorEditor editor(p);
        EXPECT_EQ(editor.getWidth(), c.width);
        EXPECT_EQ(editor.getHeight(), c.height);
        EXPECT_EQ((int) p.parameters.state.getProperty("uiWidth"), c.width);
        EXPECT_EQ(editor.mainPanel.getWidth(), 860) << "the panel works in design units";
    }

    // Resizing keeps 860:600 and is remembered in the saved state.
    LarimoAudioProcessor p;
    LarimoAudioProcessorEditor editor(p);
    editor.setBoundsConstrained({ 0, 0, 1290, 700 });
    EXPECT_EQ(editor.getWidth(), 1290);
    EXPECT_EQ(editor.getHeight(), 900);
    EXPECT_FLOAT_EQ(editor.mainPanel.getTransform().mat00, 1.5f);
    EXPECT_FLOAT_EQ(editor.mainPanel.getTransform().mat11, 1.5f);

    juce::MemoryBlock state;
    p.getStateInformation(state);
    LarimoAudioProcessor restored;
    restored.setStateInformation(state.getData(), (int) state.getSize());
    LarimoAudioProcessorEditor reopened(restored);
    EXPECT_EQ(reopened.getWidth(), 1290);
}

// The file chooser needs a display: under xvfb-run only.
TEST(PanelUnderX, EnhanceWithoutAFileOpensTheChooser)
{
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs a display";

    const WindowManagerAtoms atoms;
    ASSERT_TRUE(atoms.ok());
    juce::ScopedJuceInitialiser_GUI juceInit;
    LarimoAudioProcessor p;
    LarimoMainPanel panel(p);
    EXPECT_EQ(panel.dropZone.chooser, nullptr);
    panel.enhanceAction();
    EXPECT_NE(panel.dropZone.chooser, nullptr);
    EXPECT_EQ(p.jobState.load(), LarimoAudioProcessor::idle);
    panel.dropZone.chooser.reset();
}

namespace
{

// A real click of the X server's pointer at a screen position, while the
// message loop runs.
void clickAt(int x, int y)
{
    std::atomic<bool> done { false };
    std::thread click([&] {
        shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
        done = true;
    });

    while (! done)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);

    click.join();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(150);
}

template <typename Condition>
bool pumpUntil(Condition&& condition, double seconds)
{
    for (const auto start = juce::Time::getMillisecondCounterHiRes();
         ! condition() && juce::Time::getMillisecondCounterHiRes() - start < seconds * 1000.0;)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(30);

    return condition();
}

// Real keys of the X server's keyboard, typed into whatever has its focus,
// while the message loop runs.
void typeKeys(const std::string& text)
{
    std::atomic<bool> done { false };
    std::thread keys([&] {
        shell("xdotool type --delay 10 " + q(text) + " && xdotool key Return");
        done = true;
    });

    while (! done)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);

    keys.join();
}

} // namespace

// The framework's own open dialog: the keyboard starts in its name box, and
// a whole path typed there opens with one Return (it used to take two: the
// first only went to the file's folder).
TEST(PanelUnderX, APathTypedIntoTheChooserOpensWithOneReturn)
{
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs a display";
    if (juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "the desktop's own dialog opens instead";

    const WindowManagerAtoms atoms;
    ASSERT_TRUE(atoms.ok());
    juce::ScopedJuceInitialiser_GUI juceInit;
    TempDir dir;
    const auto talk = makeSpeech(dir, "talk.wav", "-r 16000 -c 1 -b 16");

    LarimoAudioProcessor p;
    LarimoMainPanel panel(p);
    panel.addToDesktop(0);
    panel.setTopLeftPosition(0, 0);
    panel.setVisible(true);
    juce::MessageManager::getInstance()->runDispatchLoopUntil(200);

    // A click on the drop zone opens the chooser.
    const auto zone = panel.dropZone.getScreenBounds();
    clickAt(zone.getX() + 200, zone.getCentreY());
    juce::MessageManager::getInstance()->runDispatchLoopUntil(300);
    ASSERT_NE(dynamic_cast<juce::FileChooserDialogBox*>(juce::Component::getCurrentlyModalComponent()), nullptr);

    typeKeys(talk.getFullPathName().toStdString());
    EXPECT_TRUE(pumpUntil([&] { return p.hasSource; }, 5.0));
    EXPECT_EQ(p.sourceFile, talk);
    EXPECT_EQ(juce::Component::getCurrentlyModalComponent(), nullptr);
}

// A podcaster's way through the window, with real clicks in a real X server:
// choose "Podcast", press Enhance Audio, read the loudness in the status line,
// open the report (here with no browser to open it), and export an MP3 that
// meets the preset as it decodes. Without an audio output the window says so
// where the preview would be and offers the device settings.
TEST(PanelUnderX, PodcastEnhanceReportAndMp3Export)
{
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs a display";

    const WindowManagerAtoms atoms;
    ASSERT_TRUE(atoms.ok());
    juce::ScopedJuceInitialiser_GUI juceInit;
    TempDir dir;

    LarimoAudioProcessor p;
    p.isStandaloneApp = true;
    p.workFolder = dir.file("work");
    p.workFolder.createDirectory();
    p.previewAvailable = false;
    juce::String error;
    // An interview of real recorded voices: a woman and a man, taking turns.
    const auto interview = dir.file("interview.wav");
    std::string turns;
    int turn = 0;
    for (const char* voice : { kChannelNames[0], kReader[1], kChannelNames[1], kReader[3] })
    {
        const auto part = q(dir.file("turn" + juce::String(turn++) + ".wav").getFullPathName());
        ASSERT_EQ(shell(std::string("SOX_OPTS=-R sox ") + voice + " -r 44100 -c 2 -b 16 " + part + " pad 0 0.4"), 0);
        turns += " " + part;
    }
    ASSERT_EQ(shell("SOX_OPTS=-R sox" + turns + " -r 44100 -c 2 -b 16 " + q(interview.getFullPathName()) + " pad 0.4 0.4"),
              0);
    ASSERT_TRUE(p.loadFile(interview, error));

    LarimoAudioProcessorEditor editor(p);
    bool settingsOpened = false;
    auto& panel = editor.mainPanel;
    panel.dropZone.onAudioSettings = [&] { settingsOpened = true; };
    editor.addToDesktop(0);
    editor.setTopLeftPosition(0, 0);
    editor.setVisible(true);
    ASSERT_EQ(editor.getWidth(), 860);
    juce::MessageManager::getInstance()->runDispatchLoopUntil(300);

    // "Podcast" (the second of the loudness row) sets the leveller and the de-esser.
    const auto centreOf = [&](juce::Component& c) { return c.getScreenBounds().getCentre(); };
    const auto podcast = centreOf(panel.loudnessRow.button(1));
    clickAt(podcast.x, podcast.y);
    EXPECT_EQ(p.getLoudnessIndex(), 1);
    EXPECT_TRUE(p.getVoices());
    EXPECT_TRUE(p.getDeEss());
    EXPECT_FALSE(panel.targetRow.isEnabled()) << "the preset's ceiling holds, not the row's";

    const auto enhance = centreOf(panel.enhanceButton);
    clickAt(enhance.x, enhance.y);
    ASSERT_TRUE(pumpUntil([&] { return p.jobState.load() == LarimoAudioProcessor::done; }, 120.0))
        << panel.statusLine;
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
    // The status gives the render's loudness as a meter reads it, on the
    // preset's target within the render's tolerance (0.3 LU).
    ASSERT_TRUE(panel.statusLine.startsWith("Enhanced: -1")) << panel.statusLine;
    const auto shownLufs = panel.statusLine.fromFirstOccurrenceOf(": ", false, false).upToFirstOccurrenceOf(" LUFS", false, false);
    const auto rendered = readAudio(p.getResultFile());
    EXPECT_NEAR(shownLufs.getDoubleValue(), measureLoudness(rendered.channels, rendered.sampleRate), 0.06);
    EXPECT_NEAR(shownLufs.getDoubleValue(), -16.0, 0.3);
    EXPECT_TRUE(panel.statusLine.contains(" dBTP")) << panel.statusLine;

    // No audio output: said where the preview would be, with the way to one.
    EXPECT_FALSE(panel.dropZone.playButton.isVisible());
    ASSERT_TRUE(panel.dropZone.audioSettingsButton.isShowing());
    const auto settings = centreOf(panel.dropZone.audioSettingsButton);
    clickAt(settings.x, settings.y);
    EXPECT_TRUE(settingsOpened);

    // The report, with no browser to open it: the page is written and the window says where.
    ASSERT_TRUE(panel.reportButton.isShowing());
    panel.browserCommand = dir.file("no-such-browser").getFullPathName();
    const auto report = centreOf(panel.reportButton);
    clickAt(report.x, report.y);
    const auto page = p.workFolder.getChildFile("interview_LARIMO.html");
    ASSERT_TRUE(pumpUntil([&] { return panel.dropZone.notice.isNotEmpty(); }, 10.0));
    EXPECT_EQ(panel.dropZone.notice, "No browser could be opened: the report is " + page.getFullPathName());
    EXPECT_TRUE(page.loadFileAsString().contains("interview.wav"));

    // The MP3, encoded as the tool delivers it, meets the preset as it decodes.
    const auto mp3 = dir.file("episode.mp3");
    panel.dropZone.exportTo(mp3);
    EXPECT_TRUE(panel.dropZone.exportButton.subtitle.startsWith("encoding MP3 ")) << panel.dropZone.exportButton.subtitle;
    ASSERT_TRUE(pumpUntil([&] { return ! p.isExporting(); }, 120.0));
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
    EXPECT_EQ(panel.dropZone.notice, "");
    EXPECT_TRUE(panel.statusLine.startsWith("Exported episode.mp3: ")) << panel.statusLine;

    const auto audio = decoded(dir, mp3);
    EXPECT_NEAR(measureLoudness(audio.channels, audio.sampleRate), -16.0, 0.2);
    const auto dB = [](double gain) { return juce::Decibels::gainToDecibels(gain); };
    EXPECT_LE(dB(measureAnnex2TruePeak(audio.channels)), -1.0 + 0.02);
    EXPECT_LE(dB(measureTruePeak(audio.channels, audio.sampleRate)), -1.0 + 0.02);
    EXPECT_LE(dB(ffmpegTruePeak(mp3)), -1.0 + 0.02);
}
