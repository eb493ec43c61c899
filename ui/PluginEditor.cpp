#include "ui/PluginEditor.h"

#include "processor/PluginProcessor.h"
#include "ui/Theme.h"

LarimoAudioProcessorEditor::LarimoAudioProcessorEditor(LarimoAudioProcessor& p)
    : AudioProcessorEditor(p), processor(p)
{
    setSize(kDesignWidth, kDesignHeight);
}

void LarimoAudioProcessorEditor::paint(juce::Graphics& g)
{
    g.fillAll(Theme::bg);
}
