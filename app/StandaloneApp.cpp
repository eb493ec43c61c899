/*
 * Runs the enhancer as a desktop program. Start-up builds a work folder, the processor, the audio
 * output and then the window, because each later part refers to earlier ones; shutdown takes the
 * audio output away first, then the window, the processor and last the folder. Quitting passes
 * through systemRequestedQuit, which picks a question from the processor's state and calls quit()
 * at once or after the user's answer. A file named on a command line goes to the editor's drop
 * zone, so it can be opened only once the window stands.
 */
#include "app/StandaloneApp.h"

#include "ui/Theme.h"

#include <cerrno>
#include <sys/stat.h>

// ============================================================================
LarimoWindow::LarimoWindow(const juce::String& title, juce::Colour background, int requiredButtons)
    : juce::DocumentWindow(title, background, requiredButtons, true)
{
}

LarimoWindow::~LarimoWindow()
{
    // The editor was set as non-owned content, so the window holds just a pointer to it. Detaching
    // it first means the editor is no longer the window's child when it is destroyed.
    clearContentComponent();
    editor.reset();
}

void LarimoWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}

// ============================================================================
juce::File LarimoApplication::createWorkFolder(const juce::File& parent, juce::int64 timeMs,
                                               const std::function<int()>& drawNumber)
{
    // mkdir fails on an existing name, so a folder that someone else made (or
    // an earlier run left) is never adopted; 0700 keeps renders private.
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        // The number is drawn again on each attempt: timeMs 5000 and a draw of 42 give
        // "LARIMO-work-5000-42", and if that name is taken only the last part changes.
        auto folder = parent.getChildFile("LARIMO-work-" + juce::String(timeMs) + "-" + juce::String(drawNumber()));

        if (::mkdir(folder.getFullPathName().toRawUTF8(), 0700) == 0)
            return folder;

        // Any other error, such as a parent that does not exist, would meet every number alike, so
        // the loop ends and the caller gets a path that has not been created.
        if (errno != EEXIST)
            return folder;  // the processor tries again before each render
    }

    // An empty File after 1000 taken names; shutdown tests for it before it deletes anything.
    return {};
}

void LarimoApplication::initialise(const juce::String& commandLine)
{
    workFolder = createWorkFolder(juce::File::getSpecialLocation(juce::File::tempDirectory),
                                  juce::Time::currentTimeMillis(),
                                  [] { return juce::Random::getSystemRandom().nextInt(100000); });

    processor = std::make_unique<LarimoAudioProcessor>();
    processor->isStandaloneApp = true;
    processor->workFolder = workFolder;

    // No output device is not an error: enhancing and exporting work without
    // one, and the window offers the device settings.
    deviceManager.initialiseWithDefaultDevices(0, 2);
    // Set by hand because the change listener is added only below; from then on
    // changeListenerCallback keeps the flag up to date.
    processor->previewAvailable = deviceManager.getCurrentAudioDevice() != nullptr;
    player.setProcessor(processor.get());
    deviceManager.addAudioCallback(&player);
    deviceManager.addChangeListener(this);

    auto window = std::make_unique<LarimoWindow>("LARIMO by KESTRO", Theme::bg,
                                                 juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton);
    window->setUsingNativeTitleBar(true);
    window->editor.reset(dynamic_cast<LarimoAudioProcessorEditor*>(processor->createEditor()));

    if (window->editor != nullptr)
    {
        // With true the window takes its size from the editor, which centreWithSize relies on
        // below.
        window->setContentNonOwned(window->editor.get(), true);
        window->editor->mainPanel.dropZone.onAudioSettings = [this] { showAudioSettings(); };
    }

    window->setResizable(true, false);
    // Both limits have the 43:30 shape fixed on the next line (602 / 420 = 1720 / 1200 = 1.433),
    // so a window can reach either one exactly.
    window->setResizeLimits(602, 420, 1720, 1200);
    window->getConstrainer()->setFixedAspectRatio(43.0 / 30.0);
    window->centreWithSize(window->getWidth(), window->getHeight());
    window->setVisible(true);
    mainWindow = std::move(window);

    // Comes last because openFromCommandLine drops the file while mainWindow is still null.
    openFromCommandLine(commandLine);
}

void LarimoApplication::changeListenerCallback(juce::ChangeBroadcaster*)
{
    if (processor == nullptr)
        return;

    const bool available = deviceManager.getCurrentAudioDevice() != nullptr;

    if (! available)
        processor->stopPreview();

    processor->previewAvailable = available;
}

void LarimoApplication::showAudioSettings()
{
    auto selector = std::make_unique<juce::AudioDeviceSelectorComponent>(deviceManager, 0, 0, 2, 2, false, false, true,
                                                                         false);
    selector->setSize(500, 360);

    juce::DialogWindow::LaunchOptions options;
    // The dialog takes over the selector and deletes it. A device chosen there changes
    // deviceManager, which reports back through changeListenerCallback.
    options.content.setOwned(selector.release());
    options.dialogTitle = "Audio output";
    options.dialogBackgroundColour = Theme::bg;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    options.componentToCentreAround = mainWindow.get();
    options.launchAsync();
}

void LarimoApplication::shutdown()
{
    // The order matters: the listener goes first so that closing the device no longer reaches
    // changeListenerCallback, and the player lets go of the processor before it is destroyed. The
    // window goes before the processor because its editor was made by that processor.
    deviceManager.removeChangeListener(this);
    deviceManager.removeAudioCallback(&player);
    player.setProcessor(nullptr);
    deviceManager.closeAudioDevice();
    mainWindow.reset();
    processor.reset();  // waits for a running job to stop

    if (workFolder != juce::File())
        workFolder.deleteRecursively(false);
}

LarimoApplication::QuitQuestion LarimoApplication::quitQuestionFor(LarimoAudioProcessor* p)
{
    if (p == nullptr)
        return QuitQuestion::none;

    if (p->jobState.load() == LarimoAudioProcessor::running)
        return QuitQuestion::jobRunning;

    bool unexported = false;
    {
        // The result's path and the export path are read together under the processor's lock. A
        // result file that has since been deleted raises no question.
        const juce::ScopedLock lock(p->statusLock);
        unexported = p->isStandaloneApp && p->jobState.load() == LarimoAudioProcessor::done
                     && p->resultFile.existsAsFile() && p->exportedPath.isEmpty();
    }

    return unexported ? QuitQuestion::unexportedResult : QuitQuestion::none;
}

juce::MessageBoxOptions LarimoApplication::quitBoxFor(QuitQuestion question)
{
    const bool running = question == QuitQuestion::jobRunning;
    return juce::MessageBoxOptions()
        .withIconType(juce::MessageBoxIconType::QuestionIcon)
        .withTitle("LARIMO")
        .withMessage(running ? "LARIMO is still enhancing. Stop and quit?"
                             : "The enhanced audio has not been exported yet. Quit without saving it?")
        .withButton("Quit")
        .withButton(running ? "Keep working" : "Cancel");
}

void LarimoApplication::systemRequestedQuit()
{
    const auto question = quitQuestionFor(processor.get());

    if (question == QuitQuestion::none)
    {
        quit();
        return;
    }

    askBeforeQuitting(question, [this, question](bool confirmed) {
        if (! confirmed)
            return;

        // The answer comes later, so the state is read again: a job that ended while the box was
        // open is not cancelled.
        if (question == QuitQuestion::jobRunning && processor != nullptr
            && processor->jobState.load() == LarimoAudioProcessor::running)
            processor->cancelRequested.store(true);

        quit();
    });
}

void LarimoApplication::askBeforeQuitting(QuitQuestion question, std::function<void(bool)> answered)
{
    juce::NativeMessageBox::showAsync(quitBoxFor(question), [answered = std::move(answered)](int result) {
       #if JUCE_LINUX || JUCE_BSD
        // Here the framework shows a two-button box as an OK/Cancel alert that
        // reports 1 for its first button and 0 for the second (or Escape),
        // not the button's index.
        const bool firstButton = result == 1;
       #else
        const bool firstButton = result == 0;
       #endif
        answered(firstButton);
    });
}

juce::File LarimoApplication::fileFromCommandLine(const juce::String& commandLine)
{
    juce::StringArray tokens;
    tokens.addTokens(commandLine, " \n\r\t", "\"");

    for (auto token : tokens)
    {
        // Quotes keep a path with spaces in one token but stay on it: "/a/my talk.wav" arrives
        // with its quotes and loses them here.
        token = token.unquoted();

        // juce::File expects an absolute path; a leading ~ is accepted because it expands to the
        // home folder.
        if (token.isEmpty() || ! (token.startsWithChar('/') || token.startsWithChar('~')))
            continue;

        const juce::File file(token);

        if (file.existsAsFile())
            return file;
    }

    return {};
}

void LarimoApplication::openFromCommandLine(const juce::String& commandLine)
{
    const auto file = fileFromCommandLine(commandLine);

    if (file == juce::File() || mainWindow == nullptr || mainWindow->editor == nullptr || processor == nullptr)
        return;

    // Through the drop zone, so that a file that cannot be loaded says why.
    mainWindow->editor->mainPanel.dropZone.load(file);
}
