#pragma once

#include "engine/model/Run.h"

#include <functional>

namespace larimo
{

// The warnings a finished run calls for, as sentences, for every place that
// tells the user (the report page, the tool's messages). `number(value,
// decimals)` writes the figures in the place's own way (a minus sign or a
// hyphen).
using NumberFormat = std::function<juce::String(double value, int decimals)>;

// "The loudness target of -16.0 LUFS was missed by 1.3 LU: ...", or empty
// when the target was met or none was asked for.
juce::String loudnessShortfallSentence(const EnhanceResult& r, const NumberFormat& number);

// Every warning, the loudness shortfall first.
juce::StringArray warningSentences(const EnhanceResult& r, const NumberFormat& number);

} // namespace larimo
