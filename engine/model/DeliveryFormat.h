#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace larimo
{

// The file formats a result can be delivered in. WAV is the render itself
// (24-bit PCM); the others are encoded from it.
enum class DeliveryFormat
{
    wav,
    mp3,
    m4a,
    opus,
    flac
};

struct DeliveryFormatInfo
{
    DeliveryFormat format;
    const char* name;  // also the file extension
    const char* label; // as users know it
    bool lossy;
    // Default bit rates in kbit/s for one channel and for two (lossy formats),
    // and the range a user may ask for.
    int monoKbps, stereoKbps, minKbps, maxKbps;
};

// In the order they are offered.
inline constexpr DeliveryFormatInfo kDeliveryFormats[] = {
    { DeliveryFormat::wav, "wav", "WAV", false, 0, 0, 0, 0 },
    { DeliveryFormat::mp3, "mp3", "MP3", true, 96, 128, 32, 320 },
    { DeliveryFormat::m4a, "m4a", "AAC", true, 96, 128, 32, 320 },
    { DeliveryFormat::opus, "opus", "Opus", true, 48, 64, 16, 256 },
    { DeliveryFormat::flac, "flac", "FLAC", false, 0, 0, 0, 0 },
};

inline const DeliveryFormatInfo& formatInfo(DeliveryFormat format)
{
    return kDeliveryFormats[(int) format];
}

// The format named `name` ("mp3", any case), if it is one.
inline std::optional<DeliveryFormat> deliveryFormatNamed(const juce::String& name)
{
    for (const auto& f : kDeliveryFormats)
        if (name.equalsIgnoreCase(f.name))
            return f.format;

    return std::nullopt;
}

// The format a file name's extension asks for, if it is one.
inline std::optional<DeliveryFormat> deliveryFormatOf(const juce::File& file)
{
    return deliveryFormatNamed(file.getFileExtension().fromFirstOccurrenceOf(".", false, false));
}

// "wav, mp3, m4a, opus or flac"
inline juce::String deliveryFormatList()
{
    juce::String list;
    const int count = (int) std::size(kDeliveryFormats);

    for (int i = 0; i < count; ++i)
        list << (i == 0 ? "" : i == count - 1 ? " or " : ", ") << kDeliveryFormats[i].name;

    return list;
}

// The bit rate a lossy format is encoded at: `requested`, or with 0 the
// format's default for the channel count.
inline int deliveryBitrateKbps(DeliveryFormat format, int requested, int numChannels)
{
    const auto& f = formatInfo(format);

    if (! f.lossy)
        return 0;

    return requested > 0 ? requested : numChannels == 1 ? f.monoKbps : f.stereoKbps;
}

} // namespace larimo
