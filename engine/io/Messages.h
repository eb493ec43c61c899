/*
 * Holds the end-of-run texts as inline constants, so that every source including them shares one
 * juce::String object per message.
 */
#pragma once

#include <juce_core/juce_core.h>

namespace larimo
{

// The messages a run ends with when it cannot go on, as users read them.
inline const juce::String kCannotOpen("Could not open this audio file (unsupported format?)");
// Covers two causes with one text, so the message alone does not tell which applied.
inline const juce::String kEmptyOrBadRate("The file is empty or has an unsupported sample rate");
inline const juce::String kAlmostSilent("The file is (almost) silent");
inline const juce::String kNoSpeech("No speech found in this file");
// The limit is spelled out in words: it has to change together with the check behind it.
inline const juce::String kTooShort("The file is too short to enhance (under half a second)");
inline const juce::String kCannotWrite("Cannot write the output file");
inline const juce::String kWriteFailed("Write failed (disk full?)");
inline const juce::String kCancelled("Cancelled");
inline const juce::String kReadFailed("The audio file could not be read (damaged?)");
inline const juce::String kTemporaryFailed("No room for a temporary copy of the decoded audio (disk full?)");
// Ends in a colon and a space, unlike the others: the folder is meant to be appended.
inline const juce::String kTemporaryFolderUnusable("The folder for temporary files is missing or not writable: ");

} // namespace larimo
