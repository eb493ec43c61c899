// Entry point through which the plug-in wrappers create the processor.

#include "processor/PluginProcessor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new LarimoAudioProcessor();
}
