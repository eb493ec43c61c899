#include "engine/io/SourceCheck.h"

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

// What a header scan found: usable by the framework's readers, unusable by
// them (another decoder may manage), or claiming more than the file holds
// (no reader should see it).
enum class Verdict
{
    usable,
    unusable,
    lying
};

bool frameIsUsable(int channels, int bits)
{
    return channels >= 1 && bits >= 8 && bits <= 64 && channels * ((bits + 7) / 8) <= kMaxFrameBytes;
}

// RIFF/RF64/WAVE: the 'fmt ' chunk's channels and bits, and metadata chunks
// no larger than the file. A header this scan cannot follow is left to the
// reader, which refuses what it cannot use.
Verdict scanWavHeader(juce::InputStream& in, juce::int64* dataOffset = nullptr, juce::MemoryBlock* bext = nullptr)
{
    bool usable = true, haveFormat = false, haveData = false;
    const auto verdict = [&usable] { return usable ? Verdict::usable : Verdict::unusable; };

    in.setPosition(12);

    for (int i = 0; i < kMaxChunks && ! in.isExhausted(); ++i)
    {
        char id[4];
        if (in.read(id, 4) != 4)
            return Verdict::usable;

        const auto size = (juce::uint32) in.readInt();
        const auto next = in.getPosition() + size + (size & 1);

        if (std::memcmp(id, "fmt ", 4) == 0)
        {
            if (size < 16)
                return Verdict::unusable;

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
            return Verdict::lying;
        }
        else if (bext != nullptr && std::memcmp(id, "bext", 4) == 0 && bext->isEmpty())
        {
            in.readIntoMemoryBlock(*bext, (ssize_t) size);
        }

        if ((haveFormat && ! usable) || next >= in.getTotalLength() || ! in.setPosition(next))
            return verdict();
    }

    return verdict();
}

// FORM/AIFF or AIFC: a COMM chunk with usable channels and bits, an SSND
// chunk, and metadata chunks no larger than the file.
Verdict scanAiffHeader(juce::InputStream& in, juce::int64* dataOffset = nullptr)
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
                return Verdict::unusable;

            const int channels = (juce::uint16) in.readShortBigEndian();
            in.readIntBigEndian();  // frames
            const int bits = (juce::uint16) in.readShortBigEndian();

            if (! frameIsUsable(channels, bits) || bits > 32)
                return Verdict::unusable;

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
            return Verdict::lying;
        }

        if (next >= in.getTotalLength() || ! in.setPosition(next))
            break;
    }

    return comm && ssnd ? Verdict::usable : Verdict::unusable;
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

Verdict scan(const juce::File& file, juce::int64* dataOffset = nullptr)
{
    struct stat info {};

    if (::stat(file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG(info.st_mode))
        return Verdict::lying;

    juce::FileInputStream in(file);

    if (! in.openedOk())
        return Verdict::unusable;

    switch (containerOf(in))
    {
        case Container::wav: return scanWavHeader(in, dataOffset);
        case Container::aiff: return scanAiffHeader(in, dataOffset);
        case Container::other: break;
    }

    return Verdict::usable;
}

} // namespace

bool isSafeToOpen(const juce::File& file)
{
    return scan(file) == Verdict::usable;
}

bool mayBeDecodedElsewhere(const juce::File& file)
{
    return scan(file) != Verdict::lying;
}

juce::MemoryBlock broadcastChunkOf(const juce::File& file)
{
    juce::MemoryBlock bext;
    juce::FileInputStream in(file);

    if (isSafeToOpen(file) && in.openedOk() && containerOf(in) == Container::wav)
        scanWavHeader(in, nullptr, &bext);

    return bext;
}

juce::int64 audioDataOffset(const juce::File& file)
{
    juce::int64 offset = -1;
    scan(file, &offset);
    return offset;
}

} // namespace larimo
