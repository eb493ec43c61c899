#include "engine/io/DeliveryTags.h"

extern "C"
{
#include <libavutil/base64.h>
#include <libavutil/mathematics.h>
}

#include <cmath>
#include <vector>

namespace larimo
{
namespace
{

// FLAC's picture block, as Ogg's comments carry a cover (base64 of it under
// METADATA_BLOCK_PICTURE).
juce::String pictureBlock(const SourceTags::Picture& picture)
{
    juce::MemoryOutputStream block;
    const juce::String mime(picture.png ? "image/png" : "image/jpeg");

    block.writeIntBigEndian(3);  // front cover
    block.writeIntBigEndian((int) mime.getNumBytesAsUTF8());
    block.write(mime.toRawUTF8(), mime.getNumBytesAsUTF8());
    block.writeIntBigEndian(0);  // no description
    block.writeIntBigEndian(picture.width);
    block.writeIntBigEndian(picture.height);
    block.writeIntBigEndian(24);
    block.writeIntBigEndian(0);
    block.writeIntBigEndian((int) picture.data.getSize());
    block << picture.data;

    std::vector<char> text((size_t) AV_BASE64_SIZE(block.getDataSize()));
    av_base64_encode(text.data(), (int) text.size(), static_cast<const uint8_t*>(block.getData()), (int) block.getDataSize());
    return juce::String(text.data());
}

// A Vorbis comment's name is ASCII from space to '}' without '=', which
// ends it: a key from another format (an ID3 TXXX description may hold
// anything) has each other character replaced by '_', or readers would split
// "a=b=c" as the tag "a".
juce::String vorbisCommentName(const juce::String& key)
{
    juce::String name;
    for (auto p = key.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        name += c >= 0x20 && c <= 0x7d && c != '=' ? juce::String::charToString(c) : juce::String("_");
    }
    return name;
}

} // namespace

void addDeliveryTags(AVFormatContext* format, AVStream* stream, DeliveryFormat deliveryFormat, const SourceTags& tags,
                     float loudnessLufs)
{
    // Ogg carries its comments with the stream, the others with the file.
    auto** dict = deliveryFormat == DeliveryFormat::opus ? &stream->metadata : &format->metadata;

    const bool vorbisComments = deliveryFormat == DeliveryFormat::opus || deliveryFormat == DeliveryFormat::flac;

    for (const auto& t : tags.tags)
        if (! SourceTags::isBroadcastKey(t.key))
            av_dict_set(dict, (vorbisComments ? vorbisCommentName(t.key) : t.key).toRawUTF8(), t.value.toRawUTF8(), 0);

    if (deliveryFormat == DeliveryFormat::opus)
    {
        av_dict_set(dict, "encoder", "LARIMO " LARIMO_VERSION, 0);

        if (! tags.cover.data.isEmpty())
            av_dict_set(dict, "METADATA_BLOCK_PICTURE", pictureBlock(tags.cover).toRawUTF8(), 0);
    }

    if (std::isfinite(loudnessLufs))
    {
        const auto lufs = loudnessLufs;

        // Opus: gain in 1/256 dB to -23 LUFS (RFC 7845); ReplayGain 2: dB to -18 LUFS.
        if (deliveryFormat == DeliveryFormat::opus)
            av_dict_set(dict, "R128_TRACK_GAIN",
                        juce::String(juce::jlimit(-32768, 32767, (int) std::lround(256.0f * (-23.0f - lufs)))).toRawUTF8(), 0);
        else if (deliveryFormat == DeliveryFormat::mp3 || deliveryFormat == DeliveryFormat::flac)
            av_dict_set(dict, "REPLAYGAIN_TRACK_GAIN", (juce::String(-18.0f - lufs, 2) + " dB").toRawUTF8(), 0);
    }

    if (tags.chapters.empty())
        return;

    // FFmpeg's FLAC writer leaves chapters out: FLAC carries them as
    // the comments that Ogg uses (CHAPTER001=00:00:05.000,
    // CHAPTER001NAME=...).
    if (deliveryFormat == DeliveryFormat::flac)
        for (size_t i = 0; i < tags.chapters.size() && i < 999; ++i)
        {
            const auto& c = tags.chapters[i];
            const auto ms = av_rescale_q(c.start, { c.num, c.den }, { 1, 1000 });
            const auto key = "CHAPTER" + juce::String((int) i + 1).paddedLeft('0', 3);
            const auto time = juce::String::formatted("%02d:%02d:%02d.%03d", (int) (ms / 3600000), (int) (ms / 60000 % 60),
                                                      (int) (ms / 1000 % 60), (int) (ms % 1000));
            av_dict_set(dict, key.toRawUTF8(), time.toRawUTF8(), 0);

            if (c.title.isNotEmpty())
                av_dict_set(dict, (key + "NAME").toRawUTF8(), c.title.toRawUTF8(), 0);
        }

    format->chapters = static_cast<AVChapter**>(av_calloc(tags.chapters.size(), sizeof(AVChapter*)));

    for (size_t i = 0; format->chapters != nullptr && i < tags.chapters.size(); ++i)
    {
        auto* c = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (c == nullptr)
            break;

        const auto& from = tags.chapters[i];
        c->id = (int64_t) i;
        c->time_base = { from.num, from.den };
        c->start = from.start;
        c->end = from.end;
        if (from.title.isNotEmpty())
            av_dict_set(&c->metadata, "title", from.title.toRawUTF8(), 0);

        format->chapters[format->nb_chapters++] = c;
    }
}

} // namespace larimo
