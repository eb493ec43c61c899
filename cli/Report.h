#pragma once

#include "engine/Enhancer.h"

namespace larimo::cli
{

// Seconds of audio rendered per second of processing.
double speedFactor(const EnhanceResult& result);

// A short human-readable report of a finished file (several lines,
// newline-terminated), naming its visual report when one was written.
juce::String textReport(const juce::String& argument, const EnhanceResult& result, const juce::File& reportPage = {});

// One line of JSON holding the input and every field of the result.
// A warning for stderr when a loudness target was missed; empty otherwise.
juce::String loudnessWarning(const juce::String& argument, const EnhanceResult& result);

// The JSON line for an input left out because its result exists.
juce::String jsonSkipped(const juce::String& argument, const juce::File& output);

juce::String jsonReport(const juce::String& argument, const EnhanceResult& result, const juce::File& reportPage = {});

} // namespace larimo::cli
