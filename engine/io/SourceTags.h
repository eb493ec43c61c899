#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace larimo
{

// What a recording says about itself, carried over to its result: text tags
// under FFmpeg's generic names ("title", "artist", "album", "date", "genre",
// "comment", "track", ...), chapters, a cover picture, and a WAV's
// broadcast extension (bext) as it stands.
struct SourceTags
{
    struct Tag
    {
        juce::String key, value;
    };

    struct Chapter
    {
        juce::int64 start = 0, end = 0;  // in units of num / den seconds
        int num = 1, den = 1;
        juce::String title;
    };

    struct Picture
    {
        juce::MemoryBlock data;
        bool png = false;  // else JPEG
        int width = 0, height = 0;
    };

    std::vector<Tag> tags;
    std::vector<Chapter> chapters;
    // The speakers the channels are for, as a channel mask (ChannelLayout.h);
    // 0 when the source does not say.
    uint64_t channelMask = 0;
    Picture cover;  // empty data: none
    // The bext chunk's fields under the framework's names ("bwav ..."), its
    // text read as UTF-8 or Latin-1 (takeBroadcast).
    juce::StringPairArray broadcast;
    // The chunk's body as the source had it, when its text is not all UTF-8:
    // a WAV result then carries that text byte for byte.
    juce::MemoryBlock broadcastBytes;
    // What of the source's tags could not be carried over, as sentences for
    // the user ("The source's cover picture ... was left out of the result.").
    juce::StringArray notes;

    // The value of `key` (any case), or empty.
    juce::String get(const juce::String& key) const;

    // The keys under which FFmpeg shows the parts of a WAV's broadcast
    // extension that mean something only there (the other parts it shows
    // as "comment", "encoded_by", "date" and "creation_time").
    static bool isBroadcastKey(const juce::String& key);

    // The tags a result must not inherit: what described the source's own
    // encoding, or a loudness measured on the source.
    static bool isStaleKey(const juce::String& key);

    // Takes a WAV's broadcast extension: the fields the framework's reader
    // found (`readerValues`, any keys), with the text fields read again from
    // the chunk's body (`chunk`) as UTF-8 or, where they are not, as Latin-1
    // (the standard says ASCII; files hold Latin-1 in practice).
    void takeBroadcast(const juce::StringPairArray& readerValues, const juce::MemoryBlock& chunk);

    // The tags as the framework's WAV writer takes them: a LIST/INFO chunk and
    // the broadcast extension (bext). Empty when there are none, so a
    // recording without tags gives a result without these chunks. With
    // broadcastBytes, they are under kBroadcastBytesKey (base64), for the
    // result's writer to put back in place of the text the framework writes
    // as UTF-8.
    juce::StringPairArray wavMetadata() const;
    static constexpr const char* kBroadcastBytesKey = "larimo bext bytes";
    // With a channel mask, it is under this key (decimal), for the writer to
    // label the result's channels.
    static constexpr const char* kChannelMaskKey = "larimo channel mask";

    // The bext body's text fields: offset and size in bytes (the coding
    // history runs from its offset to the end).
    struct BroadcastField
    {
        const char* key;
        int offset, size;
    };
    static const BroadcastField kBroadcastText[6];
};

// The most a result carries of a source's tags: their count, and the bytes
// of their keys and values.
inline constexpr int kMaxCarriedTags = 256;
inline constexpr size_t kMaxCarriedTagBytes = 64 * 1024;

// Reads the tags, chapters and cover of `file` (any recording FFmpeg reads;
// nothing for one it cannot). The broadcast extension is left to the caller.
SourceTags readSourceTags(const juce::File& file);

} // namespace larimo
