#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class LarimoAudioProcessor;

// The editor that the standalone window and plug-in hosts show. For now a
// plain panel of the design size in the background colour.
class LarimoAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    static constexpr int kDesignWidth = 860;
    static constexpr int kDesignHeight = 600;

    explicit LarimoAudioProcessorEditor(LarimoAudioProcessor& processor);
    ~LarimoAudioProcessorEditor() override = default;

    void paint(juce::Graphics& g) override;

    LarimoAudioProcessor& processor;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LarimoAudioProcessorEditor)
};
