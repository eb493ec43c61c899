#include "engine/SourceCheck.h"

#include <cstring>

#include <sys/stat.h>

namespace larimo
{
namespace
{

constexpr int kMaxFrameBytes = 4096;
constexpr int kMaxChunks = 64;  // chunks looked at

// The readers allocate what a metadata chunk claims before reading it: a
// chunk claiming more than the file holds would take gigabytes for nothing.
bool claimsMoreThanFile(juce::InputStream& in, juce::uint32 size)
{
    return (juce::int64) size > in.getTotalLength() - in.getPosition();
}

bool frameIsUsable(int channels, int bits)
{
    return channels >= 1 && bits >= 8 && bits <= 64 && channels * ((bits + 7) / 8) <= kMaxFrameBytes;
}

// RIFF/RF64/WAVE: the 'fmt ' chunk's channels and bits, and metadata chunks
// no larger than the file. A header this scan cannot follow is left to the
// reader, which refuses what it cannot use.
bool wavHeaderIsUsable(juce::InputStream& in, juce::int64* dataOffset = nullptr)
{
    bool usable = true, haveFormat = false, haveData = false;

    in.setPosition(12);

    for (int i = 0; i < kMaxChunks && ! in.isExhausted(); ++i)
    {
        char id[4];
        if (in.read(id, 4) != 4)
            return true;

        const auto size = (juce::uint32) in.readInt();
        const auto next = in.getPosition() + size + (size & 1);

        if (std::memcmp(id, "fmt ", 4) == 0)
        {
            if (size < 16)
                return false;

            in.readShort();  // format tag
            const int channels = (juce::uint16) in.readShort();
            in.readInt();    // sample rate
            in.readInt();    // bytes per second
            in.readShort();  // block align
            const int bits = (juce::uint16) in.readShort();
            usable = frameIsUsable(channels, bits);
            haveFormat = true;
        }
        else if (std::memcmp(id, "data", 4) == 0)
        {
            if (dataOffset != nullptr && ! haveData)
                *dataOffset = in.getPosition();

            haveData = true;
        }
        else if (claimsMoreThanFile(in, size))
        {
            return false;
        }

        if ((haveFormat && ! usable) || next >= in.getTotalLength() || ! in.setPosition(next))
            return usable;
    }

    return usable;
}

// FORM/AIFF or AIFC: a COMM chunk with usable channels and bits, an SSND
// chunk, and metadata chunks no larger than the file.
bool aiffHeaderIsUsable(juce::InputStream& in, juce::int64* dataOffset = nullptr)
{
    in.setPosition(12);
    bool comm = false, ssnd = false;

    for (int i = 0; i < kMaxChunks && ! in.isExhausted(); ++i)
    {
        char id[4];
        if (in.read(id, 4) != 4)
            break;

        const auto size = (juce::uint32) in.readIntBigEndian();
        const auto next = in.getPosition() + size + (size & 1);

        if (std::memcmp(id, "COMM", 4) == 0)
        {
            if (size < 18)
                return false;

            const int channels = (juce::uint16) in.readShortBigEndian();
            in.readIntBigEndian();  // frames
            const int bits = (juce::uint16) in.readShortBigEndian();

            if (! frameIsUsable(channels, bits) || bits > 32)
                return false;

            comm = true;
        }
        else if (std::memcmp(id, "SSND", 4) == 0)
        {
            const auto offset = (juce::uint32) in.readIntBigEndian();  // then the block size
            if (dataOffset != nullptr && ! ssnd)
                *dataOffset = in.getPosition() + 4 + offset;

            ssnd = true;
        }
        else if (claimsMoreThanFile(in, size))
        {
            return false;
        }

        if (next >= in.getTotalLength() || ! in.setPosition(next))
            break;
    }

    return comm && ssnd;
}

enum class Container
{
    other,
    wav,
    aiff
};

Container containerOf(juce::InputStream& in)
{
    char magic[12] {};
    if (in.read(magic, 12) != 12)
        return Container::other;

    const auto is = [&magic](int offset, const char* text) { return std::memcmp(magic + offset, text, 4) == 0; };

    if ((is(0, "RIFF") || is(0, "RF64")) && is(8, "WAVE"))
        return Container::wav;

    if (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC")))
        return Container::aiff;

    return Container::other;
}

} // namespace

bool isSafeToOpen(const juce::File& file)
{
    struct stat info {};

    if (::stat(file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG(info.st_mode))
        return false;

    juce::FileInputStream in(file);

    if (! in.openedOk())
        return false;

    switch (containerOf(in))
    {
        case Container::wav: return wavHeaderIsUsable(in);
        case Container::aiff: return aiffHeaderIsUsable(in);
        case Container::other: break;
    }

    return true;
}

juce::int64 audioDataOffset(const juce::File& file)
{
    juce::FileInputStream in(file);
    juce::int64 offset = -1;

    if (in.openedOk())
    {
        switch (containerOf(in))
        {
            case Container::wav: wavHeaderIsUsable(in, &offset); break;
            case Container::aiff: aiffHeaderIsUsable(in, &offset); break;
            case Container::other: break;
        }
    }

    return offset;
}

} // namespace larimo
