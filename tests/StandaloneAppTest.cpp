// The standalone application's decisions, without a display: quitting, files
// handed over on the command line and the private work folder.

#include "Fixtures.h"
#include "app/StandaloneApp.h"

#include <gtest/gtest.h>

#include <optional>

#include "BareXServer.h"
#include <sys/stat.h>

using namespace larimo::test;
using Question = LarimoApplication::QuitQuestion;

// Checks what the standalone app decides when it quits, opens files from a command line or creates
// its work folder. Most tests call static functions of LarimoApplication with hand-made inputs and
// compare the returned value. The last one opens the real message box and pumps the message loop
// until an answer arrives. This first test walks one processor through successive states, so each
// step relies on the fields left by the steps before it.
TEST(StandaloneApp, QuitQuestionFollowsJobAndExport)
{
    juce::ScopedJuceInitialiser_GUI juce;
    TempDir dir;
    auto rendered = dir.file("talk_LARIMO.wav");
    rendered.replaceWithText("a render");

    EXPECT_EQ(LarimoApplication::quitQuestionFor(nullptr), Question::none);

    LarimoAudioProcessor p;
    p.isStandaloneApp = true;
    EXPECT_EQ(LarimoApplication::quitQuestionFor(&p), Question::none);  // nothing loaded

    p.jobState = LarimoAudioProcessor::running;
    EXPECT_EQ(LarimoApplication::quitQuestionFor(&p), Question::jobRunning);

    p.jobState = LarimoAudioProcessor::done;
    p.resultFile = rendered;
    EXPECT_EQ(LarimoApplication::quitQuestionFor(&p), Question::unexportedResult);

    // The test never creates this file: a recorded export path is enough to drop the question.
    p.exportedPath = "/home/me/talk.wav";
    EXPECT_EQ(LarimoApplication::quitQuestionFor(&p), Question::none);

    // Cleared so that only the job state can explain the answers in the loop; resultFile still
    // points at an existing render.
    p.exportedPath = {};
    for (auto state : { LarimoAudioProcessor::failed, LarimoAudioProcessor::cancelled, LarimoAudioProcessor::idle })
    {
        p.jobState = state;  // an older result may exist, but it is not current
        EXPECT_EQ(LarimoApplication::quitQuestionFor(&p), Question::none);
    }

    // Back to the state that did ask, but with the render gone from disk there is nothing left to
    // lose.
    p.jobState = LarimoAudioProcessor::done;
    rendered.deleteFile();
    EXPECT_EQ(LarimoApplication::quitQuestionFor(&p), Question::none);

    rendered.replaceWithText("a render");
    p.isStandaloneApp = false;  // a plug-in's result stays on disk anyway
    EXPECT_EQ(LarimoApplication::quitQuestionFor(&p), Question::none);
}

TEST(StandaloneApp, QuitBoxesSayExactlyThis)
{
    auto running = LarimoApplication::quitBoxFor(Question::jobRunning);
    EXPECT_EQ(running.getTitle(), "LARIMO");
    EXPECT_EQ(running.getMessage(), "LARIMO is still enhancing. Stop and quit?");
    EXPECT_EQ(running.getIconType(), juce::MessageBoxIconType::QuestionIcon);
    // An assertion that stops the test, because the button texts are read by index next.
    ASSERT_EQ(running.getNumButtons(), 2);
    EXPECT_EQ(running.getButtonText(0), "Quit");
    EXPECT_EQ(running.getButtonText(1), "Keep working");

    auto unexported = LarimoApplication::quitBoxFor(Question::unexportedResult);
    EXPECT_EQ(unexported.getMessage(), "The enhanced audio has not been exported yet. Quit without saving it?");
    ASSERT_EQ(unexported.getNumButtons(), 2);
    EXPECT_EQ(unexported.getButtonText(0), "Quit");
    EXPECT_EQ(unexported.getButtonText(1), "Cancel");
}

TEST(StandaloneApp, CommandLineOpensTheFirstExistingAbsoluteFile)
{
    TempDir dir;
    auto spaced = dir.file("my talk.wav");
    spaced.replaceWithText("x");
    auto plain = dir.file("plain.wav");
    plain.replaceWithText("x");
    const auto path = [](const juce::File& f) { return f.getFullPathName(); };

    // The quotes keep a path with a space together as one argument.
    EXPECT_EQ(LarimoApplication::fileFromCommandLine("\"" + path(spaced) + "\""), spaced);
    EXPECT_EQ(LarimoApplication::fileFromCommandLine("plain.wav"), juce::File());  // relative
    EXPECT_EQ(LarimoApplication::fileFromCommandLine(path(dir.path())), juce::File());  // a folder
    // A missing file does not end the search; the next argument is tried.
    EXPECT_EQ(LarimoApplication::fileFromCommandLine("\"" + path(dir.file("missing.wav")) + "\" " + path(plain)), plain);
    // The first entry is no existing absolute path and is passed over. Newline and tab separate
    // arguments too, and of two existing files the earlier wins.
    EXPECT_EQ(LarimoApplication::fileFromCommandLine("-psn_0_1234\n\t" + path(plain) + " \"" + path(spaced) + "\""), plain);
    EXPECT_EQ(LarimoApplication::fileFromCommandLine(""), juce::File());
}

TEST(StandaloneApp, WorkFolderIsNewAndPrivate)
{
    TempDir dir;
    dir.file("LARIMO-work-1700000000000-5").createDirectory();  // someone else's folder of that name
    // Draw 5 gives the name already taken above, so a second draw, 42, must follow.
    int draws[] = { 5, 42 };
    int next = 0;

    auto folder = LarimoApplication::createWorkFolder(dir.path(), 1700000000000LL, [&] { return draws[next++]; });
    EXPECT_EQ(folder, dir.file("LARIMO-work-1700000000000-42"));
    EXPECT_EQ(next, 2);

    struct stat info {};
    ASSERT_EQ(stat(folder.getFullPathName().toRawUTF8(), &info), 0);
    // The mask drops the file type bits; 0700 gives the owner full access and everyone else none.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The real box in a real X server (this test runs under xvfb-run; without a
// display it is skipped): clicking "Quit" must mean quit, the second button
// and Escape must not.
TEST(QuitBoxUnderX, FirstButtonQuitsSecondButtonAndEscapeDoNot)
{
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs a display";

    const WindowManagerAtoms atoms;
    ASSERT_TRUE(atoms.ok());

    juce::ScopedJuceInitialiser_GUI juce;

    // Returns the user's answer, or an empty optional if no box appeared or no answer came, so a
    // timeout cannot pass for "do not quit".
    const auto answer = [](Question question, std::function<void(juce::Component&)> act) {
        std::optional<bool> quit;
        LarimoApplication::askBeforeQuitting(question, [&](bool q) { quit = q; });

        // Up to 200 rounds of 10 ms, about two seconds, for the box to become modal.
        for (int i = 0; i < 200 && juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0; ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);

        auto* box = juce::ModalComponentManager::getInstance()->getModalComponent(0);
        // EXPECT with an explicit return, since ASSERT macros only work in functions returning
        // void.
        EXPECT_NE(box, nullptr);
        if (box == nullptr)
            return quit;

        act(*box);
        // triggerClick only posts a message, so the loop must run again before the callback can
        // fire.
        for (int i = 0; i < 200 && ! quit.has_value(); ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
        return quit;
    };

    const auto clickButton = [](const juce::String& text) {
        // Captures the text by value because the returned lambda outlives the parameter.
        return [text](juce::Component& box) {
            for (auto* child : box.getChildren())
                if (auto* button = dynamic_cast<juce::Button*>(child); button != nullptr && button->getButtonText() == text)
                    button->triggerClick();
        };
    };

    EXPECT_EQ(answer(Question::jobRunning, clickButton("Quit")), std::optional<bool>(true));
    EXPECT_EQ(answer(Question::jobRunning, clickButton("Keep working")), std::optional<bool>(false));
    EXPECT_EQ(answer(Question::unexportedResult, clickButton("Quit")), std::optional<bool>(true));
    EXPECT_EQ(answer(Question::unexportedResult, clickButton("Cancel")), std::optional<bool>(false));
    // The key goes directly to the box, so the test does not depend on keyboard focus.
    EXPECT_EQ(answer(Question::unexportedResult,
                     [](juce::Component& box) { box.keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)); }),
              std::optional<bool>(false));

}
