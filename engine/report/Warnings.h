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

// What the hum removal found and took away: "50.02 Hz and 8 harmonics (up
// to the 12th) at -38.2 dB, notched out", or "none found"; empty when it was
// not asked for.
juce::String humSentence(const EnhanceResult& r, const NumberFormat& number);

// What the clean-up edits did, each empty when it was not asked for:
// "12 repaired" (or "none found"); "9 turned down by 8.0 dB"; "14 longer
// than 1.0 s shortened to it, 23.4 s taken out" (or "none longer than
// 1.0 s").
juce::String clicksSentence(const EnhanceResult& r);
juce::String breathsSentence(const EnhanceResult& r, const NumberFormat& number);
juce::String pausesSentence(const EnhanceResult& r, const NumberFormat& number);

// The loudness and true peak that count: the delivered file's as it
// decodes when it is encoded, else the render's.
float deliveredLoudness(const EnhanceResult& r);
float deliveredTruePeak(const EnhanceResult& r);

// Whether the delivered file is what was asked, in one sentence: "Ready for
// podcast: -16.0 LUFS, -1.1 dBTP" (a preset is named when the loudness and
// ceiling asked are its own), or what is missing ("Not ready for podcast:
// -17.3 LUFS is 1.3 LU under the -16.0 LUFS asked"); without a preset, against
// the target and the ceiling asked. Empty for levelling only,
// which has no ceiling or target to meet.
juce::String verdictSentence(const EnhanceSettings& settings, const EnhanceResult& r, const NumberFormat& number);

// Every warning, the loudness shortfall first.
juce::StringArray warningSentences(const EnhanceResult& r, const NumberFormat& number);

} // namespace larimo
