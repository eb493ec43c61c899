#include "engine/report/Warnings.h"

namespace larimo
{

juce::String loudnessShortfallSentence(const EnhanceResult& r, const NumberFormat& number)
{
    if (r.loudnessShortfallLu <= 0.0f)
        return {};

    // An encoded result is judged as it decodes.
    const bool encoded = std::isfinite(r.deliveredLoudnessLufs);
    return "The loudness target of " + number(r.loudnessTargetLufs, 1) + " LUFS was missed by "
           + number(r.loudnessShortfallLu, 1) + " LU: " + number(encoded ? r.deliveredLoudnessLufs : r.loudnessLufs, 1)
           + " LUFS is as loud as this speech goes under the " + number(r.ceilingDb, 1) + " dBTP ceiling"
           + (encoded ? " once encoded" : " without crushing it") + ".";
}

juce::StringArray warningSentences(const EnhanceResult& r, const NumberFormat& number)
{
    juce::StringArray lines;

    if (const auto loudness = loudnessShortfallSentence(r, number); loudness.isNotEmpty())
        lines.add(loudness);

    if (r.sourceNumChannels > r.numChannels)
        lines.add("Only the first " + juce::String(r.numChannels) + " of " + juce::String(r.sourceNumChannels)
                  + " channels were enhanced; the others are not in the result.");

    if (r.deEss && std::isnan(r.deEssThresholdDb))
        lines.add("The de-esser found too few vowels and sibilants to set itself, and was left off.");

    lines.addArray(r.tagNotes);

    return lines;
}

} // namespace larimo
