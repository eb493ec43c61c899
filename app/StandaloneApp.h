#pragma once

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "processor/PluginProcessor.h"
#include "ui/PluginEditor.h"

#include <functional>
#include <memory>

// The only window of the standalone application. It shows the processor's
// editor, which it owns, and routes its close button to the application's quit
// decision.
class LarimoWindow : public juce::DocumentWindow
{
public:
    LarimoWindow(const juce::String& title, juce::Colour background, int requiredButtons);
    ~LarimoWindow() override;

    void closeButtonPressed() override;

    std::unique_ptr<LarimoAudioProcessorEditor> editor;
};

// The standalone application: work folder, one processor, the default audio
// output, the window, the quit decision and files handed over by the system.
class LarimoApplication : public juce::JUCEApplication, private juce::ChangeListener
{
public:
    LarimoApplication() = default;

    const juce::String getApplicationName() override { return "LARIMO"; }
    const juce::String getApplicationVersion() override { return LARIMO_VERSION; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void systemRequestedQuit() override;
    void anotherInstanceStarted(const juce::String& commandLine) override { openFromCommandLine(commandLine); }

    void openFromCommandLine(const juce::String& commandLine);

    // --- decisions, kept apart from the dialogs so that they can be checked ---

    // What must be asked before quitting.
    enum class QuitQuestion
    {
        none,             // quit at once
        jobRunning,       // "LARIMO is still enhancing. Stop and quit?"
        unexportedResult  // "The enhanced audio has not been exported yet. Quit without saving it?"
    };

    static QuitQuestion quitQuestionFor(LarimoAudioProcessor* processor);
    static juce::MessageBoxOptions quitBoxFor(QuitQuestion question);

    // Shows the question's box without waiting; `answered` learns whether the
    // user chose "Quit" (the first button).
    static void askBeforeQuitting(QuitQuestion question, std::function<void(bool quit)> answered);

    // The first token of an open-file command line that names an existing file
    // by an absolute path; none when there is no such token.
    static juce::File fileFromCommandLine(const juce::String& commandLine);

    // Creates a new private (owner-only) folder "LARIMO-work-<time>-<n>" in
    // `parent`, drawing n again while the name is taken.
    static juce::File createWorkFolder(const juce::File& parent, juce::int64 timeMs, const std::function<int()>& drawNumber);

    // The framework's device selector in a dialog of its own.
    void showAudioSettings();

    juce::File workFolder;
    std::unique_ptr<LarimoAudioProcessor> processor;
    juce::AudioDeviceManager deviceManager;
    juce::AudioProcessorPlayer player;
    std::unique_ptr<LarimoWindow> mainWindow;

private:
    // The preview follows the output device: it comes back when one is chosen.
    void changeListenerCallback(juce::ChangeBroadcaster*) override;
};
