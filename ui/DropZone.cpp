/*
 * Runs the strip where a recording is chosen and its result is exported, previewed or shown in its
 * folder. Sources arrive by drop or dialog and pass through load to the processor; exports go from
 * the save dialog to exportTo, which places a WAV itself or starts an encoding job. The processor
 * holds the job, result and preview state, and refresh copies it into the child controls and
 * collects finished work into notice. The zone's own drawing is cached under the string from
 * drawnState, so a value that paintZone newly depends on has to be added there.
 */
#include "engine/io/OutputFile.h"
#include "engine/io/SourceReader.h"
#include "processor/PluginProcessor.h"
#include "ui/LarimoUI.h"
#include "ui/Theme.h"

#include <cstdio>

#include <unistd.h>

namespace
{


// Copies a string member chosen by pointer. The returned string is made before the lock is
// released, so callers can use it without holding statusLock.
juce::String lockedCopy(LarimoAudioProcessor& p, juce::String LarimoAudioProcessor::* member)
{
    const juce::ScopedLock lock(p.statusLock);
    return p.*member;
}

juce::File resultOf(LarimoAudioProcessor& p)
{
    return p.getResultFile();
}

// On POSIX a rename replaces an existing target in one step and fails across file systems; that
// failure is what sends placeFile to its copy.
bool renameOnto(const juce::File& from, const juce::File& to)
{
    return std::rename(from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0;
}

// Puts `src` at `target`: a rename when moving within one file system;
// otherwise a copy into a hidden sibling of the target that is renamed onto it
// once complete, so a failed copy never leaves a partial file or destroys the
// file it was to replace. A move then removes the source.
bool placeFile(const juce::File& src, const juce::File& target, bool move)
{
    if (move && renameOnto(src, target))
        return true;

    // Being beside the target keeps the final rename within one file system.
    const auto temporary = larimo::OutputFile::temporarySiblingFor(target);

    if (! src.copyFileTo(temporary) || ! renameOnto(temporary, target))
    {
        // Reached when the copy stopped partway and also when a complete copy could not be
        // renamed. The source is still in place in both cases.
        temporary.deleteFile();
        return false;
    }

    // A move gets here only after the direct rename failed. The target is complete by now, so a
    // source that cannot be deleted does not make the export fail.
    if (move)
        src.deleteFile();

    return true;
}

const juce::String kNoOutput("No audio output: connect a device or start JACK");

} // namespace

DropZone::~DropZone() = default;

DropZone::DropZone(LarimoAudioProcessor& p) : processor(p), standalone(p.isStandaloneApp)
{
    beforeButton.setButtonText(standalone ? "BEFORE" : "ORIGINAL");
    afterButton.setButtonText(standalone ? "AFTER" : "ENHANCED");

    setTooltip(juce::String("Drag audio into it, or click to browse (") + larimo::kSourceFormatsText + " - any length)");
    dragHandle.setTooltip("Drag into your DAW: drop it on a track / the arrangement (or into any folder)");
    exportButton.setTooltip("Save the enhanced audio as a 24-bit WAV (RF64 automatically above 4 GB), or as MP3, M4A, "
                            "Opus or FLAC by the name's extension");
    showFileButton.setTooltip("Show the enhanced file in its folder");
    playButton.setTooltip(standalone ? "Play the audio through your default output device"
                                     : "Preview through the plug-in output (only while the DAW transport is stopped)");
    beforeButton.setTooltip("Listen to the original (before)");
    afterButton.setTooltip("Listen to the enhanced audio (after) - same position, instant switch");

    exportButton.onClick = [this] { exportAudio(); };
    showFileButton.onClick = [this] { showFile(); };
    playButton.onClick = [this] { togglePlay(); };
    beforeButton.onClick = [this] { listen(false); };
    afterButton.onClick = [this] { listen(true); };
    audioSettingsButton.setTooltip("Choose the audio output for the preview");
    // The callback is looked up at the click, so it can be set after construction; refresh keeps
    // the button hidden while it is empty.
    audioSettingsButton.onClick = [this] {
        if (onAudioSettings != nullptr)
            onAudioSettings();
    };

    // Added hidden: refresh shows each control once its conditions hold.
    for (juce::Component* c : std::initializer_list<juce::Component*> {
             &dragHandle, &exportButton, &showFileButton, &playButton, &beforeButton, &afterButton, &audioSettingsButton })
        addChildComponent(c);
}

bool DropZone::isAcceptedSource(const juce::File& file)
{
    return larimo::hasSourceExtension(file);
}

juce::String DropZone::formatLine(juce::int64 lengthInSamples, double sampleRate, int numChannels)
{
    // Rounded to whole seconds before it is split, so 59.6 s becomes 60 and reads 1:00. A sample
    // rate of zero or less gives 0 seconds instead of a division by zero, and a negative length
    // counts as 0.
    const auto seconds = sampleRate > 0.0 ? juce::roundToInt(std::max(0.0, (double) lengthInSamples / sampleRate)) : 0;
    const auto twoDigits = [](int v) { return juce::String(v).paddedLeft('0', 2); };

    // Minutes are unpadded below an hour, as in 0:07. From 3600 on the hours lead: 3725 gives 3725
    // / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, hence 1:02:05.
    const auto duration = seconds < 3600
                              ? juce::String(seconds / 60) + ":" + twoDigits(seconds % 60)
                              : juce::String(seconds / 3600) + ":" + twoDigits(seconds / 60 % 60) + ":"
                                    + twoDigits(seconds % 60);

    const auto channels = numChannels == 1   ? juce::String("Mono")
                          : numChannels == 2 ? juce::String("Stereo")
                                             : juce::String(numChannels) + " ch";

    return duration + "   " + juce::String(sampleRate / 1000.0, 1) + " kHz   " + channels;
}

// ============================================================================
void DropZone::refresh()
{
    // An opener that ended: reaped, and where it could not show the folder, said.
    if (fileManager != nullptr && ! fileManager->isRunning())
    {
        // Read before the reset below, which destroys the process object that knows the exit code.
        if (fileManager->getExitCode() != 0)
            notice = "No file manager could show " + shownFolder;
        fileManager.reset();
    }

    // Whatever text the finished export leaves becomes the notice, so an empty one clears an older
    // message.
    if (juce::String error; processor.collectFinishedExport(error))
        notice = error;

    const auto result = resultOf(processor);
    // The finished state alone is not enough: the file can be moved or deleted from outside at any
    // time, so its existence is checked on every call.
    resultReady = processor.jobState.load() == LarimoAudioProcessor::done && result.existsAsFile();

    if (dragHandle.file != result)
    {
        dragHandle.file = result;
        dragHandle.repaint();
    }

    // An empty exportedPath gives an empty File, meaning nothing was exported yet. hasExport stays
    // true when the exported file is deleted later; only SHOW FILE depends on its existence.
    const juce::File exported(lockedCopy(processor, &LarimoAudioProcessor::exportedPath));
    const bool hasExport = exported != juce::File();

    if (standalone)
    {
        dragHandle.setVisible(false);
        exportButton.setVisible(resultReady);
        showFileButton.setVisible(resultReady && exported.existsAsFile());

        // A running encoding takes precedence over the name of an earlier export. Progress is a
        // fraction, so 0.42 is shown as 42%.
        const auto subtitle = processor.isExporting()
                                  ? "encoding " + processor.exportLabel + " "
                                        + juce::String(juce::roundToInt(100.0f * processor.exportProgress.load())) + "%"
                              : hasExport ? "saved: " + exported.getFileName()
                                          : juce::String("save as WAV, MP3, AAC, Opus or FLAC");
        if (exportButton.subtitle != subtitle)
        {
            exportButton.subtitle = subtitle;
            exportButton.repaint();
        }

        // The button's present width tells which layout is in force: 372 before an export, 240
        // once SHOW FILE needs room beside it. The layout is redone by hand because a change of
        // exportedPath does not resize the zone.
        if (exportButton.getWidth() != (hasExport ? 240 : 372))
            resized();
    }
    else
    {
        dragHandle.setVisible(resultReady);
        showFileButton.setVisible(resultReady);
        exportButton.setVisible(false);
    }

    // Both readers are required, since listen can switch between the original and the enhanced
    // audio at any moment.
    const bool previewControls = resultReady && processor.beforeReaderSource != nullptr
                                 && processor.afterReaderSource != nullptr
                                 && processor.jobState.load() == LarimoAudioProcessor::done
                                 && processor.previewAvailable;

    for (auto* b : { &playButton, &beforeButton, &afterButton })
        b->setVisible(previewControls);

    // Where the preview would be: why there is none, and the way to an output.
    audioSettingsButton.setVisible(resultReady && standalone && ! processor.previewAvailable
                                   && onAudioSettings != nullptr);

    const bool playing = processor.previewPlaying.load();
    playButton.setButtonText(playing ? "STOP" : "PLAY");
    playButton.setToggleState(playing, juce::dontSendNotification);
    // togglePlay tests hostPlaying again, because the flag can change between this call and the
    // click.
    playButton.setEnabled(! processor.hostPlaying.load());

    // Both toggles derive from previewEnhanced, and dontSendNotification keeps this update from
    // acting like a click.
    beforeButton.setToggleState(! processor.previewEnhanced.load(), juce::dontSendNotification);
    afterButton.setToggleState(processor.previewEnhanced.load(), juce::dontSendNotification);

    // The zone itself is drawn again only when what it shows has changed: it
    // is refreshed on every display tick.
    if (drawnState() != drawn)
        repaint();
}

// Packs what paintZone depends on into one string that is compared whole and never parsed. The
// flags read 01111 for a loaded source with its result ready, preview controls shown, an output
// available and no drag under way. A value left out here would keep an old picture on the screen
// when it alone changed.
juce::String DropZone::drawnState() const
{
    juce::String flags;
    // The play button's visibility is one of the flags, so refresh has to set the controls before
    // it compares.
    for (bool b : { dragOver, processor.hasSource, resultReady, playButton.isVisible(), processor.previewAvailable })
        flags << (b ? "1" : "0");

    return flags + "|" + processor.sourceFile.getFullPathName() + "|" + juce::String(processor.sourceLengthInSamples) + "|"
           + juce::String(processor.sourceSampleRate) + "|" + juce::String(processor.sourceNumChannels) + "|" + notice;
}

namespace
{

// Every component of `Type` under `parent`, depth first in the order of
// each one's children.
template <typename Type>
std::vector<Type*> findChildren(juce::Component& parent)
{
    std::vector<Type*> found;
    for (auto* child : parent.getChildren())
    {
        if (auto* c = dynamic_cast<Type*>(child))
            found.push_back(c);
        // The search goes on below a match too, so nested matches are all listed, the outer one
        // first. The parent itself is not tested.
        auto below = findChildren<Type>(*child);
        found.insert(found.end(), below.begin(), below.end());
    }
    return found;
}

// The first of them, or null.
template <typename Type>
Type* findChild(juce::Component& parent)
{
    const auto found = findChildren<Type>(parent);
    return found.empty() ? nullptr : found.front();
}

} // namespace

// The framework's own file dialog (where the desktop offers none) takes a
// typed path to a file in two steps: the first Return opens the file's
// folder and leaves its name in the box, the second opens the file. With
// this listener on its browser the first Return does both; and the keyboard
// starts in the name box.
class DropZone::QuickOpen : public juce::FileBrowserListener
{
public:
    QuickOpen(juce::FileChooserDialogBox& d, juce::FileBrowserComponent& b) : dialog(&d), browser(&b)
    {
        browser->addListener(this);

        // Once the dialog is on the screen. The name box would keep Escape
        // from the dialog's Cancel: it hands it on.
        juce::Timer::callAfterDelay(100, [dialog = dialog, browser = browser] {
            // The delayed call holds copies of the safe pointers and not `this`, so it stays valid
            // when the dialog, or this listener, is gone before the 100 ms are over.
            if (dialog == nullptr || browser == nullptr)
                return;
            auto* name = findChild<juce::TextEditor>(*browser);
            if (name == nullptr)
                return;
            name->onEscapeKey = [dialog] {
                // The button is found by its caption, passed through TRANS so that it still
                // matches when a translation is installed.
                if (dialog != nullptr)
                    for (auto* button : findChildren<juce::TextButton>(*dialog))
                        if (button->getButtonText() == TRANS("Cancel"))
                            button->triggerClick();
            };
            name->grabKeyboardFocus();
        });
    }

    ~QuickOpen() override
    {
        // The dialog can take its browser with it before this listener is destroyed; then there is
        // nothing left to unregister from.
        if (browser != nullptr)
            browser->removeListener(this);
    }

    void selectionChanged() override {}
    void fileClicked(const juce::File&, const juce::MouseEvent&) override {}
    void fileDoubleClicked(const juce::File&) override {}

    // The folder changes first; the typed name is in the box once the
    // browser is done with the Return.
    void browserRootChanged(const juce::File& root) override
    {
        juce::MessageManager::callAsync([dialog = dialog, browser = browser, root] {
            if (dialog == nullptr || browser == nullptr)
                return;
            const auto file = browser->getSelectedFile(0);
            // The root also changes when the user merely walks through folders. Only an existing
            // file directly in the new root goes on: typing /a/talk.wav makes /a the root and
            // leaves talk.wav in the box, which passes, while a change without such a name stops
            // here.
            if (! file.existsAsFile() || file.getParentDirectory() != root)
                return;
            // The dialog's first text button is its "Open" (the browser has none).
            if (auto* open = findChild<juce::TextButton>(*dialog))
                open->triggerClick();
        });
    }

private:
    // Neither is owned here; each pointer turns null when its component is deleted.
    juce::Component::SafePointer<juce::FileChooserDialogBox> dialog;
    juce::Component::SafePointer<juce::FileBrowserComponent> browser;
};

void DropZone::browse()
{
    const auto start = processor.hasSource ? processor.sourceFile.getParentDirectory() : juce::File();
    // Held in a member because launchAsync returns at once and the chooser has to live until its
    // callback has run.
    chooser = std::make_unique<juce::FileChooser>("Choose a podcast / voice recording", start, larimo::kSourcePatterns);
    chooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                         [this](const juce::FileChooser& fc) {
                             // The dialog is finished, so its listener goes first. A cancelled
                             // dialog returns an empty File, which fails the test below and leaves
                             // the current source loaded.
                             quickOpen.reset();
                             repaintUnderDialog();
                             const auto file = fc.getResult();
                             if (file.existsAsFile())
                                 load(file);
                         });

    // The framework's own dialog is the modal window now (a desktop's is not ours).
    quickOpen.reset();
    if (auto* dialog = dynamic_cast<juce::FileChooserDialogBox*>(juce::Component::getCurrentlyModalComponent()))
        if (auto* browser = findChild<juce::FileBrowserComponent>(*dialog))
            quickOpen = std::make_unique<QuickOpen>(*dialog, *browser);
}

// Under X without a compositing window manager the area a closed dialog
// covered stays as it was until something else repaints the window.
void DropZone::repaintUnderDialog()
{
    if (auto* top = getTopLevelComponent())
        top->repaint();
}

void DropZone::load(const juce::File& file)
{
    juce::String error;
    // A successful load also clears an older message, such as one from a failed export.
    notice = processor.loadFile(file, error) ? juce::String() : error;
    refresh();
}

// ============================================================================
// Export

void DropZone::exportAudio()
{
    // exportTo makes the same tests again, since the state can change while the dialog is open.
    if (processor.jobState.load() != LarimoAudioProcessor::done || ! resultOf(processor).existsAsFile())
        return;

    auto folder = processor.sourceFile.getParentDirectory();

    // The source's folder may have vanished since loading, for instance with an unplugged drive.
    if (! folder.isDirectory())
        folder = juce::File::getSpecialLocation(juce::File::userDocumentsDirectory);

    chooser = std::make_unique<juce::FileChooser>(
        "Export enhanced audio (.wav, .mp3, .m4a, .opus or .flac)", folder.getChildFile(larimo::OutputFile::resultNameFor(processor.sourceFile)),
        "*.wav;*.mp3;*.m4a;*.opus;*.flac");
    chooser->launchAsync(juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                             | juce::FileBrowserComponent::warnAboutOverwriting,
                         [this](const juce::FileChooser& fc) {
                             repaintUnderDialog();
                             if (fc.getResult() != juce::File())
                                 exportTo(fc.getResult());
                         });
}

// An empty target returns silently. After that a running encoding, an unfinished job and a missing
// result are each turned away with a notice. Formats other than WAV go to the processor's export
// job; a WAV is handled here in a fixed order: detach the preview, place the file, update the
// paths, then attach the preview again.
void DropZone::exportTo(juce::File target)
{
    if (target == juce::File())
        return;

    const auto format = larimo::deliveryFormatOf(target);

    // An existing extension that names no known format is swapped: talk.txt becomes talk.wav.
    // `format` itself stays empty and is read as WAV further down.
    if (! format.has_value())
        target = target.withFileExtension("wav");

    // One encoding at a time; the notice names the file that is still being written.
    if (processor.isExporting())
    {
        notice = "Still encoding " + processor.exportJob->target.getFileName();
        refresh();
        return;
    }

    if (processor.jobState.load() != LarimoAudioProcessor::done)
    {
        notice = "Nothing to export yet";
        refresh();
        return;
    }

    const auto src = resultOf(processor);

    if (! src.existsAsFile())
    {
        notice = "The enhanced audio is missing - press Enhance Audio again";
        refresh();
        return;
    }

    // An empty format compares as WAV, so `*format` below is reached only when it holds a value.
    if (format.value_or(larimo::DeliveryFormat::wav) != larimo::DeliveryFormat::wav)
    {
        juce::String error;
        // This only starts the job. Its outcome arrives later, when refresh calls
        // collectFinishedExport.
        notice = processor.startExport(target, *format, error) ? juce::String() : error;
        refresh();
        return;
    }

    {
        // The render's own figures describe a WAV export.
        const juce::ScopedLock lock(processor.statusLock);
        processor.exportedLoudnessLufs = processor.exportedTruePeakDb = NAN;
    }

    // The render itself: only remembered as exported. (File identity follows
    // the file system; on Linux two names that differ in case are two files.)
    if (target == src)
    {
        {
            // Held for the assignment alone; refresh takes statusLock itself.
            const juce::ScopedLock lock(processor.statusLock);
            processor.exportedPath = target.getFullPathName();
        }
        notice.clear();
        refresh();
        return;
    }

    // No reader may hold the result open while it is moved or replaced.
    processor.detachPreviewSources();
    // The outcome is not tested here: without the folder placeFile fails, and exportFailure
    // reports that.
    target.getParentDirectory().createDirectory();

    const auto failure = exportFailure(src, target);
    notice = failure;

    if (failure.isEmpty())
    {
        const juce::ScopedLock lock(processor.statusLock);
        // The same test by which exportFailure chooses a move. A moved render is gone from its old
        // place, so resultFile has to follow it; a copied one stays where it was. The two tests
        // must stay alike, or resultFile could name a file that no longer exists.
        if (processor.workFolder != juce::File() && src.isAChildOf(processor.workFolder))
            processor.resultFile = target;
        processor.exportedPath = target.getFullPathName();
    }

    // Runs after a failure too, since the preview was detached in either case.
    processor.refreshPreviewSources();
    refresh();
}

// Returns an empty string on success, otherwise the sentence to show as the notice.
juce::String DropZone::exportFailure(const juce::File& src, const juce::File& target)
{
    const auto folder = target.getParentDirectory();

    // Replacing a file by rename needs write access to its folder, not just to the file, hence the
    // W_OK test on the folder. A new name skips both tests and is judged by placeFile alone.
    if (target.existsAsFile()
        && (! larimo::OutputFile::canReplace(target) || ::access(folder.getFullPathName().toRawUTF8(), W_OK) != 0))
        return "Cannot replace " + target.getFileName() + " (is it open in another program?)";

    // A render in the application's work folder moves out of it (the folder
    // goes at quit); anything else is copied.
    const bool move = processor.workFolder != juce::File() && src.isAChildOf(processor.workFolder);

    // The target is looked for once more before the caller records it as exported and, after a
    // move, as the result.
    if (! placeFile(src, target, move) || ! target.existsAsFile())
        return "Could not save " + target.getFullPathName() + " (disk full or no write access?)";

    return {};
}

// ============================================================================
// Preview and SHOW FILE

void DropZone::togglePlay()
{
    // Stopping needs no conditions; starting needs both readers, a finished job and a host that is
    // not playing.
    if (processor.previewPlaying.load())
    {
        processor.stopPreview();
    }
    else if (processor.beforeReaderSource != nullptr && processor.afterReaderSource != nullptr
             && processor.jobState.load() == LarimoAudioProcessor::done && ! processor.hostPlaying.load())
    {
        // A stream that has run out would have nothing left to play. Both are rewound even when
        // one alone has ended, so that original and enhanced audio stay at the same position.
        if (processor.beforeTransport.hasStreamFinished() || processor.afterTransport.hasStreamFinished())
        {
            processor.beforeTransport.setPosition(0.0);
            processor.afterTransport.setPosition(0.0);
        }

        processor.startPreview();
    }

    refresh();
}

void DropZone::listen(bool enhanced)
{
    // Only the flag changes: neither transport is stopped or moved here, so a switch during
    // playback keeps its place.
    processor.previewEnhanced = enhanced;
    refresh();
}

void DropZone::showFile()
{
    // The application shows the exported file, the plug-in the render itself, which matches the
    // conditions under which refresh shows the button.
    const juce::File file(standalone ? lockedCopy(processor, &LarimoAudioProcessor::exportedPath)
                                     : resultOf(processor).getFullPathName());

    if (! file.existsAsFile())
        return;

    // The folder is handed over as one argument, never through a shell
    // (whose quoting a folder's name could break out of), and the opener is
    // reaped by refresh() once it ends, so none is left behind as a zombie.
    shownFolder = file.getParentDirectory().getFullPathName();
    fileManager = std::make_unique<juce::ChildProcess>();
    // With 0 neither output stream is captured, so nothing the opener prints has to be read. If it
    // cannot be started the object is dropped, and refresh does not mistake it for an opener that
    // ended.
    if (! fileManager->start(juce::StringArray { fileManagerCommand, shownFolder }, 0))
        fileManager.reset();
    refresh();
}

// ============================================================================
// Drag and drop, clicks

bool DropZone::isInterestedInFileDrag(const juce::StringArray& files)
{
    // The source cannot be exchanged while a job is running; mouseUp applies the same rule to
    // clicks.
    if (processor.jobState.load() == LarimoAudioProcessor::running)
        return false;

    // One accepted file among several is enough, and filesDropped then loads the first such file
    // and ignores the rest.
    for (const auto& f : files)
        if (isAcceptedSource(juce::File(f)))
            return true;

    return false;
}

void DropZone::fileDragEnter(const juce::StringArray&, int, int)
{
    dragOver = true;
    repaint();
}

void DropZone::fileDragExit(const juce::StringArray&)
{
    dragOver = false;
    repaint();
}

void DropZone::filesDropped(const juce::StringArray& files, int, int)
{
    // Cleared here as well, since a drop need not be followed by fileDragExit.
    dragOver = false;

    for (const auto& f : files)
        if (isAcceptedSource(juce::File(f)))
        {
            load(juce::File(f));
            break;
        }

    repaint();
}

void DropZone::mouseUp(const juce::MouseEvent& e)
{
    // The same rectangle that paintZone outlines with dashes; the two have to change together. At
    // a height of 120 it is 100 high, and a height below 20 gives an empty area instead of a
    // negative one.
    const juce::Rectangle<int> dropArea(14, 10, 400, std::max(0, getHeight() - 20));

    if (dropArea.contains(e.getPosition()) && processor.jobState.load() != LarimoAudioProcessor::running)
        browse();
}

// ============================================================================
void DropZone::resized()
{
    const int w = getWidth();
    const bool hasExport = lockedCopy(processor, &LarimoAudioProcessor::exportedPath).isNotEmpty();

    // The right column runs from w - 386 to w - 14, 372 wide. The drag handle and the export
    // button share one place because refresh shows at most one of them.
    dragHandle.setBounds(w - 386, 14, 240, 46);
    // At 240 wide the button ends at w - 146, 10 short of SHOW FILE; at 372 it fills the column
    // while that button is hidden.
    exportButton.setBounds(w - 386, 14, hasExport ? 240 : 372, 46);
    showFileButton.setBounds(w - 136, 14, 122, 46);
    playButton.setBounds(w - 322, 70, 78, 32);
    beforeButton.setBounds(w - 236, 70, 108, 32);
    afterButton.setBounds(w - 122, 70, 108, 32);
    // Overlaps the before and after buttons, which is harmless because they are shown only with
    // previewAvailable set and this one only without it.
    audioSettingsButton.setBounds(w - 150, 70, 136, 32);
}

void DropZone::paint(juce::Graphics& g)
{
    // Everything the zone draws itself, rendered once per state, size and display scale.
    auto state = drawnState();
    // Compared before `drawn` is overwritten. As `drawn` changes only here, it describes the last
    // painted picture, and refresh goes on asking for a repaint until one has happened.
    const bool stale = state != drawn;
    drawn = std::move(state);
    Theme::drawCached(g, cache, getLocalBounds(), stale, [this](juce::Graphics& cg) { paintZone(cg); });
}

void DropZone::paintZone(juce::Graphics& g)
{
    const float w = (float) getWidth(), h = (float) getHeight();
    Theme::drawPanel(g, { 0.0f, 0.0f, w, h }, 8.0f);

    // The drop area, dashed.
    const juce::Rectangle<float> area(14.0f, 10.0f, 400.0f, std::max(0.0f, h - 20.0f));
    juce::Path outline, dashed;
    outline.addRoundedRectangle(area, 6.0f);
    const float dashes[] = { 6.0f, 5.0f };
    juce::PathStrokeType(1.3f).createDashedStroke(dashed, outline, dashes, 2);

    if (dragOver)
    {
        g.setColour(Theme::accent.withAlpha((juce::uint8) 0x14));
        g.fillRoundedRectangle(area, 6.0f);
    }

    g.setColour(dragOver ? Theme::accent : juce::Colour(0xff3a4248));
    // createDashedStroke produces the outlines of the dashes, so they are filled, not stroked.
    g.fillPath(dashed);

    // The vertical middle of the drop area; the arrow and the tray below it are placed around this
    // height.
    const float cy = 10.0f + 0.5f * area.getHeight();
    juce::Path icon;
    icon.startNewSubPath(52.0f, cy - 18.0f);
    icon.lineTo(52.0f, cy + 4.0f);
    icon.startNewSubPath(44.0f, cy - 4.0f);
    icon.lineTo(52.0f, cy + 4.0f);
    icon.lineTo(60.0f, cy - 4.0f);
    icon.startNewSubPath(36.0f, cy + 4.0f);
    icon.lineTo(36.0f, cy + 14.0f);
    icon.lineTo(68.0f, cy + 14.0f);
    icon.lineTo(68.0f, cy + 4.0f);
    g.setColour(dragOver ? Theme::accent : Theme::accentDim);
    g.strokePath(icon, juce::PathStrokeType(2.2f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

    // The text column.
    auto text = juce::Rectangle<float>(86.0f, 20.0f, 318.0f, std::max(0.0f, h - 40.0f));
    // Cuts the next line off the top of the column, limited to what is left. At h = 90 the column
    // is 50 high: lines of 16 and 28 leave 6, so a request for 20 gets 6 and nothing runs out of
    // the column.
    const auto take = [&text](float height) { return text.removeFromTop(std::min(height, text.getHeight())); };

    if (processor.hasSource)
    {
        g.setFont(Theme::font(12.5f, 1));
        g.setColour(Theme::textDim);
        g.drawText("Drag audio into it  -  or click to replace", take(16.0f), juce::Justification::centredLeft, true);

        g.setFont(Theme::font(21.0f, 2));
        g.setColour(Theme::text);
        g.drawFittedText(processor.sourceFile.getFileName(), take(28.0f).toNearestInt(),
                         juce::Justification::centredLeft, 1, 0.8f);

        g.setFont(Theme::font(15.0f, 2));
        g.setColour(Theme::accent);
        g.drawText(formatLine(processor.sourceLengthInSamples, processor.sourceSampleRate, processor.sourceNumChannels),
                   take(20.0f), juce::Justification::centredLeft, true);

        // The notice gets what the three lines leave: at h = 120 that is 80 - 16 - 28 - 20 = 16.
        if (notice.isNotEmpty())
        {
            g.setFont(Theme::font(12.5f, 1));
            g.setColour(Theme::warn);
            g.drawText(notice, text, juce::Justification::topLeft, true);
        }
    }
    else
    {
        g.setFont(Theme::font(24.0f, 2));
        g.setColour(Theme::text);
        // The column is split at 55% of its height. The title sits at the bottom of the upper part
        // and the hint at the top of the lower, so they stay together at any height.
        g.drawText("Drag audio into it", take(0.55f * text.getHeight()), juce::Justification::bottomLeft, true);

        g.setFont(Theme::font(14.0f, 1));
        g.setColour(Theme::textDim);
        // Without a source the notice takes the place of the hint instead of standing below it.
        g.drawFittedText(notice.isNotEmpty() ? notice
                                             : juce::String("or click to browse  -  any length\n") + larimo::kSourceFormatsText,
                         text.toNearestInt(), juce::Justification::topLeft, 2, 0.9f);
    }

    // The right half.
    const float x0 = w - 386.0f;

    // The cases exclude each other: no result yet, a result without an output in the application,
    // or visible preview controls. A plug-in result without preview controls gets no text.
    if (! resultReady)
    {
        g.setFont(Theme::font(14.5f, 1));
        g.setColour(Theme::textDim.withAlpha((juce::uint8) 0xcc));
        g.drawFittedText(standalone ? "When enhancing is done,\nExport Audio appears here"
                                    : "The enhanced file appears here:\nDrag into your DAW",
                         juce::Rectangle<float>(x0, 14.0f, 372.0f, h - 28.0f).toNearestInt(),
                         juce::Justification::centred, 2);
    }
    else if (standalone && ! processor.previewAvailable)
    {
        g.setFont(Theme::font(13.0f, 1));
        g.setColour(Theme::warn);
        // The text ends at x0 + 226 = w - 160, 10 short of the AUDIO SETTINGS button in the same
        // row.
        g.drawFittedText(kNoOutput, juce::Rectangle<float>(x0, 70.0f, 226.0f, 32.0f).toNearestInt(),
                         juce::Justification::centredLeft, 2, 0.9f);
    }
    else if (playButton.isVisible())
    {
        g.setFont(Theme::font(13.0f, 2).withExtraKerningFactor(0.12f));
        g.setColour(Theme::textDim);
        g.drawText("PREVIEW", juce::Rectangle<float>(x0, 70.0f, 60.0f, 32.0f), juce::Justification::centredLeft,
                   true);
    }

    // A dark line with a faint light one beside it reads as a single engraved divider between the
    // halves.
    g.setColour(juce::Colours::black.withAlpha((juce::uint8) 0xcc));
    g.fillRect(x0 - 12.0f, 16.0f, 1.0f, h - 32.0f);
    g.setColour(juce::Colours::white.withAlpha((juce::uint8) 0x12));
    g.fillRect(x0 - 11.0f, 16.0f, 1.0f, h - 32.0f);
}
