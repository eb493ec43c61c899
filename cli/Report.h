#pragma once

#include "cli/Options.h"
#include "engine/model/Run.h"
#include "engine/Multitrack.h"

namespace larimo::cli
{

// Seconds of audio rendered per second of processing.
double speedFactor(const EnhanceResult& result);

// A short report of a finished file in plain words (several lines,
// newline-terminated): whether it is what was asked, what was delivered, how
// much louder it is, and what the leveller, noise reduction, clipper,
// limiter and de-esser did; naming its visual report when one was written.
juce::String textReport(const juce::String& argument, const EnhanceSettings& settings, const EnhanceResult& result,
                        const juce::File& reportPage = {});

// A warning for stderr when a loudness target was missed; empty otherwise.
juce::String loudnessWarning(const juce::String& argument, const EnhanceResult& result);

// "file: sentence" as a message line for stderr (first letter lower case, no full stop).
juce::String messageLine(const juce::String& argument, const juce::String& sentence);

// A message line for each of a finished file's tag notes (EnhanceResult::tagNotes).
juce::String tagNoteLines(const juce::String& argument, const EnhanceResult& result);

// The JSON line for an input left out because its result exists.
juce::String jsonSkipped(const juce::String& argument, const juce::File& output);

// One line of JSON holding the input and every field of the result.
juce::String jsonReport(const juce::String& argument, const EnhanceResult& result, const juce::File& reportPage = {});

// The same for a multitrack mix: the mix's report, then a line per track
// (and its stem); in JSON the mix's fields, "failedTrack" and "tracks".
juce::String textMultitrack(const Job& job, const EnhanceSettings& settings, const MultitrackResult& result);
juce::String jsonMultitrack(const Job& job, const MultitrackResult& result);

} // namespace larimo::cli
