#pragma once

#include "processor/PluginProcessor.h"

namespace larimo::test
{

// A host play head whose transport plays or not, as the test says.
struct TestPlayHead : juce::AudioPlayHead
{
    bool playing = false;

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying(playing);
        return info;
    }
};

// Sets a choice parameter to an index, as a host or the interface would.
inline void setChoice(LarimoAudioProcessor& p, const char* id, int index)
{
    auto* param = p.parameters.getParameter(id);
    param->setValueNotifyingHost(param->convertTo0to1((float) index));
}

} // namespace larimo::test
