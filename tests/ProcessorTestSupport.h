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

// Polls every 5 ms while the processor's job runs, as the display timer
// would. Jobs take as long as the machine (or a sanitizer build) needs; the
// deadline only guards against a hang.
template <typename Poll>
void whileJobRuns(LarimoAudioProcessor& p, Poll&& poll)
{
    const auto start = juce::Time::getMillisecondCounterHiRes();

    while (p.jobState.load() == LarimoAudioProcessor::running
           && juce::Time::getMillisecondCounterHiRes() - start < 250000.0)
    {
        poll();
        juce::Thread::sleep(5);
    }
}

inline void collectWhileJobRuns(LarimoAudioProcessor& p)
{
    whileJobRuns(p, [&p] { p.collectFinishedJob(); });
}

} // namespace larimo::test
