#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>
#include <memory>

namespace larimo
{
class FFmpegReader;

// The recordings LARIMO reads, as a file chooser's patterns and as extensions.
inline constexpr const char* kSourcePatterns =
    "*.wav;*.wave;*.bwf;*.w64;*.aif;*.aiff;*.aifc;*.caf;*.flac;*.mp3;*.ogg;*.oga;*.opus;*.m4a;*.aac;*.mp4;*.mov;*.mkv;*.mka;*.webm";

// The same, as people name them: "WAV, AIFF, FLAC, MP3, Ogg, ...".
inline constexpr const char* kSourceFormatsText = "WAV, AIFF, FLAC, MP3, Ogg, Opus, M4A, W64, CAF or a video's sound";

bool hasSourceExtension(const juce::File& file);

// Why `file` cannot be opened as a recording, in plain words ("it is
// empty", "it is a folder"), for a file openSource refused.
juce::String whyUnreadable(const juce::File& file);

// Opens a recording for reading. WAV and AIFF files whose headers the
// framework's readers handle soundly go to those readers, their length counted
// from the start of the sample data (a file cut short is not padded); every
// other file goes to FFmpeg. nullptr when neither can read it.
std::unique_ptr<juce::AudioFormatReader> openSource(const juce::File& file);

// The folder for temporary copies when the caller names none: $TMPDIR when
// it is a writable folder, else /tmp.
juce::File defaultTemporaryFolder();

// Decodes `decoder` from its first sample to the real end of its stream into a
// private temporary file in `folder`, and returns a reader over that copy: the
// exact decoded length, the first `maxChannels` channels, and reads at the
// cost of a plain file read. The copy is unlinked as soon as it is made, so
// that nothing is left behind however the run ends. On failure (`cancel` set,
// the decoder's file unreadable, the folder full or unwritable) returns nullptr
// with `error` set. `progress` gets the share of the source read so far.
std::unique_ptr<juce::AudioFormatReader> decodeToTemporary(FFmpegReader& decoder, const juce::File& folder, int maxChannels,
                                                           const std::atomic<bool>& cancel,
                                                           const std::function<void(double)>& progress, juce::String& error);

} // namespace larimo
