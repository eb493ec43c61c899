/*
 * Turns the figures of a finished run into English phrases: a verdict on loudness and peak, a
 * phrase for each clean-up edit, and the list of warnings. The functions keep no state and read
 * only their arguments. An empty string means there is nothing to say, so a caller tests for it
 * before showing a line. Decimal figures go through the caller's `number`, while counts and the
 * hum's top frequency are written directly as whole numbers.
 */
#include "engine/report/Warnings.h"

#include "engine/model/Presets.h"

#include <cmath>

namespace larimo
{

float deliveredLoudness(const EnhanceResult& r)
{
    // A non-finite delivered figure means there is no measurement of an encoded file, so the
    // render's own figure stands in.
    return std::isfinite(r.deliveredLoudnessLufs) ? r.deliveredLoudnessLufs : r.loudnessLufs;
}

float deliveredTruePeak(const EnhanceResult& r)
{
    return std::isfinite(r.deliveredTruePeakDb) ? r.deliveredTruePeakDb : r.truePeakDb;
}

juce::String verdictSentence(const EnhanceSettings& settings, const EnhanceResult& r, const NumberFormat& number)
{
    // A failed run gets no verdict either, so empty does not mean ready.
    if (settings.renderMode == RenderMode::levellingOnly || ! r.ok)
        return {};

    // Publishers take an episode within 1 LU of their loudness; a peak is
    // judged as it is shown, to a tenth of a dB.
    constexpr float kLoudnessToleranceLu = 1.0f;
    const auto loudness = deliveredLoudness(r), peak = deliveredTruePeak(r);
    const bool hasTarget = std::isfinite(r.loudnessTargetLufs);

    // Both loudness and ceiling must match within 0.001, so a preset's loudness with another
    // ceiling goes unnamed. If several presets match, the last one names the verdict.
    const char* presetName = nullptr;
    for (const auto& preset : kPresets)
        if (hasTarget && std::abs(preset.loudnessLufs - r.loudnessTargetLufs) < 1e-3f && std::abs(preset.ceilingDb - r.ceilingDb) < 1e-3f)
            presetName = preset.name;

    const auto lufs = number(loudness, 1) + " LUFS", dbtp = number(peak, 1) + " dBTP";
    juce::StringArray missing;

    // The negated comparison makes a NaN loudness count as a miss. A reported shortfall also
    // counts inside the tolerance: -16.4 against -16.0 with a shortfall of 0.4 is still missing.
    if (hasTarget && ! (std::abs(loudness - r.loudnessTargetLufs) <= kLoudnessToleranceLu && r.loudnessShortfallLu <= 0.0f))
        missing.add(lufs + " is " + number(std::abs(loudness - r.loudnessTargetLufs), 1) + " LU "
                    + (loudness < r.loudnessTargetLufs ? "under" : "over") + " the " + number(r.loudnessTargetLufs, 1)
                    + " LUFS asked");

    // With a ceiling of -1.0, a peak of -0.96 rounds to -1.0 and passes, while -0.94 rounds to
    // -0.9 and is over.
    if (std::isfinite(peak) && std::round(peak * 10.0f) > std::round(r.ceilingDb * 10.0f))
        missing.add(dbtp + " is over the " + number(r.ceilingDb, 1) + " dBTP ceiling");

    const auto what = presetName != nullptr ? juce::String(" for ") + presetName : juce::String();

    if (! missing.isEmpty())
        return "Not ready" + what + ": " + missing.joinIntoString("; ");

    if (presetName != nullptr)
        return "Ready" + what + ": " + lufs + ", " + dbtp;

    if (hasTarget)
        return "Ready: " + lufs + " as asked, " + dbtp + " within the " + number(r.ceilingDb, 1) + " dBTP ceiling";

    return "Ready: " + dbtp + " within the " + number(r.ceilingDb, 1) + " dBTP ceiling, " + lufs;
}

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

juce::String humSentence(const EnhanceResult& r, const NumberFormat& number)
{
    if (! r.dehum)
        return {};

    if (r.humHz <= 0.0f)
        return "none found";

    // `humHarmonics` includes the fundamental, so 9 at 50.02 Hz reads as "50.02 Hz and 8
    // harmonics"; a highest harmonic of 12 is shown as 600 Hz.
    const int more = r.humHarmonics - 1, top = r.humHighestHarmonic;
    // 11, 12 and 13 take "th" although their last digits would give "st", "nd" and "rd".
    const auto ordinal = top % 10 == 1 && top != 11 ? "st" : top % 10 == 2 && top != 12 ? "nd" : top % 10 == 3 && top != 13 ? "rd" : "th";
    return number(r.humHz, 2) + " Hz" + (more > 0 ? " and " + juce::String(more) + " harmonic" + (more > 1 ? "s" : "") : "")
           + " (up to the " + juce::String(top) + ordinal + ", " + juce::String(juce::roundToInt(top * r.humHz)) + " Hz) at "
           + number(r.humLevelDb, 1) + " dB, notched out";
}

juce::String clicksSentence(const EnhanceResult& r)
{
    if (! r.declick)
        return {};
    return r.clicksRepaired > 0 ? juce::String(r.clicksRepaired) + " repaired" : "none found";
}

juce::String breathsSentence(const EnhanceResult& r, const NumberFormat& number)
{
    // The reduction is a negative gain, and zero or above means it was not asked for. The sign is
    // flipped for the text: -8 reads as "turned down by 8.0 dB".
    if (r.breathReductionDb >= 0.0f)
        return {};
    return r.breathsReduced > 0 ? juce::String(r.breathsReduced) + " turned down by " + number(-r.breathReductionDb, 1) + " dB"
                                : "none found";
}

juce::String pausesSentence(const EnhanceResult& r, const NumberFormat& number)
{
    // A limit of zero or less means pauses were left alone.
    if (r.maxPauseSeconds <= 0.0)
        return {};
    const auto limit = number(r.maxPauseSeconds, 1) + " s";
    return r.pausesShortened > 0 ? juce::String(r.pausesShortened) + " longer than " + limit + " shortened to it, "
                                       + number(r.pauseSecondsCut, 1) + " s taken out"
                                 : "none longer than " + limit;
}

juce::StringArray warningSentences(const EnhanceResult& r, const NumberFormat& number)
{
    juce::StringArray lines;

    if (const auto loudness = loudnessShortfallSentence(r, number); loudness.isNotEmpty())
        lines.add(loudness);

    if (r.sourceNumChannels > r.numChannels)
        lines.add("Only the first " + juce::String(r.numChannels) + " of " + juce::String(r.sourceNumChannels)
                  + " channels were enhanced; the others are not in the result.");

    // A NaN threshold marks a de-esser that was asked for but never got a setting.
    if (r.deEss && std::isnan(r.deEssThresholdDb))
        lines.add("The de-esser found too few vowels and sibilants to set itself, and was left off.");

    // These notes are already whole sentences and are added unchanged, after the other warnings.
    lines.addArray(r.tagNotes);

    return lines;
}

} // namespace larimo
