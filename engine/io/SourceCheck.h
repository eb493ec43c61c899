#pragma once

#include <juce_core/juce_core.h>

namespace larimo
{

// What must hold before a file is handed to the framework's readers, which
// trust their headers: a regular file (a FIFO or device would block the open
// for ever), and for WAV and AIFF a header those readers can use. A WAV/AIFF
// frame above 4096 bytes (more than 1024 channels of 32 bits) makes the
// framework's reader return nothing for ever, and an AIFF whose COMM chunk
// gives fewer than 8 bits per sample, or that has no SSND chunk, makes it
// divide by zero or read from an arbitrary place; a metadata chunk claiming
// more bytes than the file holds makes it allocate that much. Other formats
// pass; their readers check their own streams.
bool isSafeToOpen(const juce::File& file);

// False when no reader at all should see the file: not a regular file, or a
// WAV or AIFF whose metadata chunk claims more bytes than the file holds
// (other decoders reserve what such a chunk claims before they read it).
bool mayBeDecodedElsewhere(const juce::File& file);

// Where a WAV's or AIFF's sample data starts in the file; -1 for other
// formats or when it cannot be found.
juce::int64 audioDataOffset(const juce::File& file);

// The body of a WAV's broadcast extension ('bext' chunk) as the file holds
// it; empty for other files or when there is none.
juce::MemoryBlock broadcastChunkOf(const juce::File& file);

} // namespace larimo
