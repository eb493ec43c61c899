/*
 * Looks up, classifies and converts a recording's tags. takeBroadcast fills broadcast from the
 * framework's values and then from the raw chunk, keeping the chunk itself if some text is not
 * UTF-8. wavMetadata later merges those fields with the general tags and adds the private keys for
 * the result's writer.
 */
#include "engine/io/SourceTags.h"

#include "engine/io/Utf8.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstring>

namespace larimo
{

// With duplicate keys the first tag wins, and a missing key looks the same as an empty value.
juce::String SourceTags::get(const juce::String& key) const
{
    for (const auto& t : tags)
        if (t.key.equalsIgnoreCase(key))
            return t.value;

    return {};
}

bool SourceTags::isBroadcastKey(const juce::String& key)
{
    static const juce::StringArray keys { "originator_reference", "time_reference", "coding_history", "umid" };
    return keys.contains(key, true);
}

bool SourceTags::isStaleKey(const juce::String& key)
{
    static const juce::StringArray keys { "encoder", "creation_time", "major_brand", "minor_version", "compatible_brands", "handler_name",
                                          "vendor_id", "itunsmpb", "itunnorm", "metadata_block_picture" };
    // startsWith is case-sensitive, so the key is lowered first for the prefix tests.
    const auto k = key.toLowerCase();
    return keys.contains(k) || k.startsWith("r128_") || k.startsWith("replaygain_");
}

// The first five fields lie back to back, from 0 to 338; the coding history starts at 602, and its
// size of -1 means up to the chunk's end.
const SourceTags::BroadcastField SourceTags::kBroadcastText[6] = {
    { juce::WavAudioFormat::bwavDescription, 0, 256 },       { juce::WavAudioFormat::bwavOriginator, 256, 32 },
    { juce::WavAudioFormat::bwavOriginatorRef, 288, 32 },    { juce::WavAudioFormat::bwavOriginationDate, 320, 10 },
    { juce::WavAudioFormat::bwavOriginationTime, 330, 8 },   { juce::WavAudioFormat::bwavCodingHistory, 602, -1 },
};

void SourceTags::takeBroadcast(const juce::StringPairArray& readerValues, const juce::MemoryBlock& chunk)
{
    for (const auto& key : readerValues.getAllKeys())
        if (key.startsWith("bwav "))
            broadcast.set(key, readerValues[key]);

    // With an empty chunk every field is skipped below, so the framework's values stand and no raw
    // bytes are kept.
    const auto* body = static_cast<const char*>(chunk.getData());
    const auto size = (int) chunk.getSize();
    bool allUtf8 = true;

    for (const auto& field : kBroadcastText)
    {
        if (field.offset >= size)
            continue;

        // A chunk cut short shortens its last field: with 270 bytes, the originator at 256 has 14
        // instead of 32. With 610 bytes, the coding history has 8.
        const auto room = field.size < 0 ? size - field.offset : std::min(field.size, size - field.offset);
        const auto* text = body + field.offset;
        // Text that fills its field has no terminating zero, so the search is bounded and the
        // whole room is then the length.
        const auto* nul = static_cast<const char*>(std::memchr(text, 0, (size_t) room));
        const auto length = nul != nullptr ? (size_t) (nul - text) : (size_t) room;

        allUtf8 = allUtf8 && isStrictUtf8(text, length);
        broadcast.set(field.key, textOfUtf8OrLatin1(text, length));
    }

    // One field that is not UTF-8 is enough to keep the whole chunk, since the decoded strings no
    // longer hold its original bytes.
    if (! allUtf8)
        broadcastBytes = chunk;
}

juce::StringPairArray SourceTags::wavMetadata() const
{
    juce::StringPairArray values;

    // LIST/INFO: the identifiers that FFmpeg and most editors read back as
    // these tags (the framework's writer knows no genre identifier they read).
    const std::pair<const char*, const char*> info[] = {
        { "title", juce::WavAudioFormat::riffInfoTitle },         { "artist", juce::WavAudioFormat::riffInfoArtist },
        { "album", juce::WavAudioFormat::riffInfoProductName },   { "date", juce::WavAudioFormat::riffInfoDateCreated },
        { "comment", juce::WavAudioFormat::riffInfoComment2 },    { "track", juce::WavAudioFormat::riffInfoTrackNo },
        { "copyright", juce::WavAudioFormat::riffInfoCopyright },
    };

    // Absent and empty tags add no entry, so a recording without tags leaves the array empty.
    for (const auto& [key, id] : info)
        if (const auto v = get(key); v.isNotEmpty())
            values.set(id, v);

    values.addArray(broadcast);

    if (! broadcastBytes.isEmpty())
        values.set(kBroadcastBytesKey, broadcastBytes.toBase64Encoding());

    if (channelMask != 0)
        values.set(kChannelMaskKey, juce::String((juce::int64) channelMask));

    return values;
}

} // namespace larimo
