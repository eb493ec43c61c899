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

} // namespace larimo::cli
