#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "ui/LarimoUI.h"
#include "ui/Theme.h"

#include "engine/model/Run.h"

class LarimoAudioProcessor;

// Everything the user sees, laid out on a fixed design canvas of 860 x 600
// units that the editor scales to its size. It decides the status line and
// the Enhance button's mode from the processor's published state on every
// display tick, feeds the meters and carries the Enhance action. It keeps no
// job state of its own.
class LarimoMainPanel : public juce::Component, public juce::FileDragAndDropTarget
{
public:
    explicit LarimoMainPanel(LarimoAudioProcessor& processor);

    // One display tick; dt is the nominal time since the previous one.
    void frame(double dt);

    // The Enhance button's click: cancel, browse, nothing, or start a job.
    void enhanceAction();

    // The status line and the Enhance mode for the processor's state; `finished`
    // is raised only for a done, current result.
    struct Status
    {
        juce::String text;
        int mode = EnhanceButton::noFile;
        bool finished = false;
    };
    Status decideStatus() const;

    void paint(juce::Graphics&) override;
    void resized() override;
    bool isInterestedInFileDrag(const juce::StringArray& files) override;
    void filesDropped(const juce::StringArray& files, int x, int y) override;

    // The result in plain words: "-16.0 LUFS · -1.1 dBTP · noise -24 dB · 2 voices levelled".
    static juce::String summaryOf(const larimo::EnhanceResult& result);

    // Writes the report of the finished render and opens it in the desktop's
    // browser; when none can be opened, the drop zone says where the page is.
    void openReport();

    LarimoAudioProcessor& processor;
    LevelMeter inputMeter, outputMeter;
    ChoiceRow loudnessRow, targetRow, qualityRow;
    juce::TextButton voicesButton { "Even out voices" }, deEssButton { "De-ess" }, declickButton { "Remove clicks" },
        breathsButton { "Soften breaths" }, pausesButton { "Shorten pauses" }, reportButton { "REPORT" };
    EnhanceButton enhanceButton;
    DropZone dropZone;
    juce::String statusLine;
    juce::Image headerCache, centreCache;
    // The program that opens a page: "xdg-open" (replaced by tests).
    juce::String browserCommand { "xdg-open" };

private:
    void feedMeter(LevelMeter& meter, std::atomic<float>* peaks, std::atomic<float>* meanSquares, int channels,
                   double dt);
    void paintHeader(juce::Graphics&);
    void paintCentre(juce::Graphics&);
    void paintCeilingCaption(juce::Graphics&);
    // Dims the peak-ceiling row while a preset sets the ceiling.
    void showCeilingInUse();
    void checkBrowser();

    // The switches beside the Enhance button, each with its parameter.
    std::vector<std::unique_ptr<juce::ButtonParameterAttachment>> toggleAttachments;
    std::unique_ptr<juce::ChildProcess> browser;
    juce::File reportPage;
    int shownLoudness = -1;
};

// The processor's editor: owns the look-and-feel, the tooltip window and the
// main panel, runs the 33 ms display timer and keeps its width ("uiWidth") in
// the saved state.
class LarimoAudioProcessorEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    static constexpr int kDesignWidth = 860;
    static constexpr int kDesignHeight = 600;

    explicit LarimoAudioProcessorEditor(LarimoAudioProcessor& processor);
    ~LarimoAudioProcessorEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    LarimoAudioProcessor& processor;
    Theme::LookAndFeel lookAndFeel;
    LarimoMainPanel mainPanel;
    juce::TooltipWindow tooltipWindow { this };

private:
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LarimoAudioProcessorEditor)
};
