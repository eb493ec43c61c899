#pragma once

#include "cli/Options.h"
#include "engine/model/Run.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <string>

// File names on Linux are bytes, and not every name is valid UTF-8; the
// framework's strings are Unicode. Names from the command line are carried
// in them losslessly: each byte that is not part of valid UTF-8 becomes the
// code point U+DC00 + byte (U+DC80..U+DCFF, which no valid UTF-8 holds), as
// Python's "surrogateescape" does, and goes back to that byte wherever the
// name meets the file system or is printed. In JSON such a byte is written as
// the escape \udcXX (Python's json and os.fsencode give the bytes back).
namespace larimo::cli
{

juce::String nameFromBytes(const char* bytes);

std::string bytesOf(const juce::String& name);

// True when the name holds a byte that is not valid UTF-8.
bool carriesRawBytes(const juce::String& name);

// The name as a JSON string, quotes included.
juce::String jsonName(const juce::String& name);

// What the file system says of a name's bytes: something other than a
// folder there; a folder; a folder this process may write into.
bool isFile(const juce::File& file);
bool isDirectory(const juce::File& file);
bool isWritableFolder(const juce::File& folder);

// Runs the engine (`run`, with these settings) on a job. A job whose source
// or result has a name that is not valid UTF-8 is handed to the engine
// through links in a private folder whose names are plain: the source as
// itself, the result as a hidden name in its real folder that is renamed onto
// its real name once complete (a later run clears it, should this one be
// killed in between). The result then names the real file.
using EngineRun = std::function<EnhanceResult(const juce::File& in, const juce::File& out, const EnhanceSettings&)>;
EnhanceResult runWithNames(const Job& job, const EnhanceSettings& settings, const EngineRun& run);

// Writes a file (`write`, onto the file it is given) under `target`'s name.
// A name that is not valid UTF-8 is written as a hidden plain name in its
// real folder, reached through a link in a private folder, and renamed onto
// its real name once written. False when the file could not be written.
bool writeUnderName(const juce::File& target, const std::function<bool(const juce::File&)>& write);

} // namespace larimo::cli
