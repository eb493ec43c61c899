#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "engine/model/DeliveryFormat.h"

#include <functional>

class LarimoAudioProcessor;

// The custom-painted controls of the main panel. None of them reads the
// processor: the panel and the drop zone push their state into them on each
// display tick (the choice row alone is bound to its parameter).

// The open polyline that follows `outline` from fraction `start` to fraction
// `end` of its length in `steps` straight pieces (steps + 1 points); fractions
// above 1 continue from the outline's beginning. Empty when start >= end or the
// outline has no length.
juce::Path perimeterSegment(const juce::Path& outline, float start, float end, int steps);

// The big central button: starts, shows and cancels the enhancement, with a
// progress trace around its outline while working.
class EnhanceButton : public juce::Component, public juce::SettableTooltipClient
{
public:
    enum EnhanceMode
    {
        noFile = 0,
        ready = 1,
        working = 2,
        done = 3
    };

    std::function<void()> onClick;
    int mode = noFile;
    float progress = 0.0f;    // 0..1
    float flashTime = 0.0f;   // seconds left of the completion flash
    juce::String phaseText;   // e.g. "Analysing"
    double clock = 0.0;       // animation time in seconds
    bool hovered = false;
    bool pressed = false;

    void paint(juce::Graphics&) override;
    void mouseEnter(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
    void mouseDown(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent&) override;

private:
    // Everything but the glow, the moving trace and the changing texts, drawn
    // once per look (mode, hover, press) and size.
    void paintFace(juce::Graphics&);

    juce::Image face, readout;
    int faceLook = -1;
    int readoutPercent = -1;
    juce::String readoutPhase;
    juce::Path outline, trace, clip, stroked;  // rebuilt on every paint in their own storage
};

// Exports the result through a save dialog (standalone application).
class ExportButton : public juce::Component, public juce::SettableTooltipClient
{
public:
    std::function<void()> onClick;
    juce::String subtitle { "save the enhanced WAV" };
    bool hovered = false;
    bool pressed = false;

    void paint(juce::Graphics&) override;
    void mouseEnter(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
    void mouseDown(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent&) override;

private:
    juce::Path icon;
};

// Offers the rendered WAV to other applications as a copy-only file drag
// (plug-in).
class DragHandle : public juce::Component, public juce::SettableTooltipClient
{
public:
    juce::File file;
    bool hovered = false;
    bool dragging = false;

    void paint(juce::Graphics&) override;
    void mouseEnter(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
    void mouseDrag(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent&) override;

    // Starts the operating system's drag; replaced by tests.
    std::function<void(const juce::StringArray& files, std::function<void()> finished)> startExternalDrag;

    DragHandle();
};

// A vertical two-channel level meter on a -60..0 dB scale: RMS column in three
// zones, peak band, peak and hold lines, scale, channel letters and PEAK / RMS
// readouts. The panel writes the display state and repaints; a click resets
// the hold lines and the highest peak. The body panel is cached as an image
// at the display's physical resolution.
class LevelMeter : public juce::Component
{
public:
    struct ChannelDisplay
    {
        float displayPeakDb = -100.0f;
        float displayRmsDb = -100.0f;
        float holdDb = -100.0f;
        float holdAge = 0.0f;  // seconds since the hold level was raised
    };

    ChannelDisplay channels[2];
    float maxPeakDb = -100.0f;
    int numChannels = 2;
    juce::String label { "INPUT" };
    bool isInput = true;
    juce::Image background;  // the body with its title, wells, letters, scale and captions

    void mouseDown(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;
    void resized() override;

    // A readout's value: "-inf" below -99 dB, else one decimal ("-3.2", "0.0").
    static juce::String readoutText(float valueDb);

private:
    // A readout value's text, drawn again only when it changes.
    struct Readout
    {
        int key = 0;
        juce::Colour colour;
        juce::Image image;
    };

    void renderLayers(float scale, int pw, int ph);
    std::pair<juce::Rectangle<int>, juce::Rectangle<int>> readoutAreas() const;
    static void drawCaption(juce::Graphics&, juce::Rectangle<int> area, const char* caption);
    void drawReadout(juce::Graphics&, Readout& cache, juce::Rectangle<int> area, float valueDb, juce::Colour colour);

    // Layers cached with `background`: the lit column of bar 0 and the segment lines.
    juce::Image litColumn, segments;
    int layersChannels = 0;
    Readout readouts[2];
};

// One choice parameter as a centred row of equally wide toggle buttons; the
// lit one always mirrors the parameter, however it changed (none while the
// row is disabled: out of use).
class ChoiceRow : public juce::Component
{
public:
    ChoiceRow(LarimoAudioProcessor& processor, const juce::String& parameterID, juce::StringArray labels,
              int buttonWidth, int gap);
    ~ChoiceRow() override;

    void resized() override;

    juce::OwnedArray<juce::Component> buttons;  // one juce::TextButton per choice
    std::unique_ptr<juce::ParameterAttachment> attachment;
    // When set, a click calls this with the button's index instead of
    // setting the parameter itself (for a choice that sets others with it).
    std::function<void(int)> onChoose;
    int buttonWidth = 92;
    int gap = 10;

    juce::TextButton& button(int index) { return *static_cast<juce::TextButton*>(buttons[index]); }
};

// The bottom strip: the source recording on the left (drop, browse, name,
// format, notices), the result on the right (export button or drag handle,
// SHOW FILE, preview controls). It also performs the export.
class DropZone : public juce::Component, public juce::FileDragAndDropTarget, public juce::SettableTooltipClient
{
public:
    explicit DropZone(LarimoAudioProcessor& processor);
    ~DropZone() override;

    // Brings children, texts and toggles in line with the processor (every tick).
    void refresh();
    // Opens the source chooser.
    void browse();
    // Loads a source; a failure becomes the notice.
    void load(const juce::File& file);
    // Opens the export chooser, which hands its choice to exportTo.
    void exportAudio();
    // Exports the result to `target`: its extension picks the format (WAV,
    // MP3, M4A, Opus or FLAC; ".wav" added when it names none). A WAV is
    // moved or copied at once; the others are the processor's export job,
    // whose progress the export button shows.
    void exportTo(juce::File target);

    void togglePlay();
    void listen(bool enhanced);
    void showFile();

    bool isInterestedInFileDrag(const juce::StringArray& files) override;
    void fileDragEnter(const juce::StringArray&, int, int) override;
    void fileDragExit(const juce::StringArray&) override;
    void filesDropped(const juce::StringArray& files, int, int) override;
    void mouseUp(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;
    void resized() override;

    // "1:02:05   44.1 kHz   Stereo".
    static juce::String formatLine(juce::int64 lengthInSamples, double sampleRate, int numChannels);
    static bool isAcceptedSource(const juce::File& file);

    juce::String notice;
    DragHandle dragHandle;
    ExportButton exportButton;
    juce::TextButton showFileButton { "SHOW FILE" };
    juce::TextButton playButton { "PLAY" };
    juce::TextButton beforeButton;
    juce::TextButton afterButton;
    juce::TextButton audioSettingsButton { "AUDIO SETTINGS" };
    // Opens the audio device settings (set by the standalone application).
    std::function<void()> onAudioSettings;
    LarimoAudioProcessor& processor;
    bool dragOver = false;
    bool resultReady = false;
    bool standalone = false;
    std::unique_ptr<juce::FileChooser> chooser;
    class QuickOpen;
    std::unique_ptr<QuickOpen> quickOpen;  // on the source chooser, when it is the framework's own
    // The program that shows a folder: "xdg-open" (replaced by tests), run
    // without a shell and waited for once it ends.
    juce::String fileManagerCommand { "xdg-open" };
    std::unique_ptr<juce::ChildProcess> fileManager;
    juce::String shownFolder;


private:
    void repaintUnderDialog();
    juce::String exportFailure(const juce::File& src, const juce::File& target);

    // What the zone's own drawing depends on, and the drawing of the last one.
    juce::String drawnState() const;
    void paintZone(juce::Graphics&);
    juce::Image cache;
    juce::String drawn;
};
