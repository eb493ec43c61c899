#include "engine/io/SourceTags.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace larimo
{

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
    const auto k = key.toLowerCase();
    return keys.contains(k) || k.startsWith("r128_") || k.startsWith("replaygain_");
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

    for (const auto& [key, id] : info)
        if (const auto v = get(key); v.isNotEmpty())
            values.set(id, v);

    values.addArray(broadcast);
    return values;
}

} // namespace larimo
