#pragma once

#include "engine/model/Run.h"

#include <juce_core/juce_core.h>

namespace larimo::cli
{

// What keeps a named input from being a recording, in plain words, checked
// before any work so that the message names the real cause: no such file, a
// folder, no permission to read, empty, or nothing any decoder recognises.
// Empty when it opens as audio.
juce::String inputProblem(const juce::File& input);

// The shortest recording that can be enhanced: below it there is too little
// sound to tell speech from noise.
inline constexpr double kShortestSeconds = 0.5;

// The engine's message for a failed run, said more exactly where the result
// tells more: a recording shorter than kShortestSeconds is too short, not
// silent, however loud it is.
juce::String failureMessage(const juce::String& message, double sampleRate, juce::int64 lengthInSamples);

} // namespace larimo::cli
