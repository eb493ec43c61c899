#include "engine/io/Id3Bound.h"

#include <cerrno>
#include <vector>

#include <unistd.h>

namespace larimo
{
namespace
{

// The size of a tag bigger than this is not walked (a syncsafe size goes to
// 256 MiB); FFmpeg reads it as it is.
constexpr int64_t kMaxWalkedBytes = 64 * 1024 * 1024;

bool readAt(int fd, int64_t at, void* into, size_t n)
{
    auto* p = static_cast<char*>(into);

    while (n > 0)
    {
        const auto got = ::pread(fd, p, n, (off_t) at);

        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;

        p += got;
        at += got;
        n -= (size_t) got;
    }

    return true;
}

uint32_t bigEndian(const unsigned char* b, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | b[i];
    return v;
}

uint32_t syncsafe(const unsigned char* b)
{
    return (uint32_t) (b[0] & 0x7f) << 21 | (uint32_t) (b[1] & 0x7f) << 14 | (uint32_t) (b[2] & 0x7f) << 7 | (b[3] & 0x7f);
}

void appendSyncsafe(std::string& out, size_t n)
{
    for (int shift : { 21, 14, 7, 0 })
        out += (char) ((n >> shift) & 0x7f);
}

} // namespace

Id3Bound boundId3(int fd, int64_t size, int maxFrames)
{
    Id3Bound bound;
    std::string rewritten;
    int64_t at = 0;
    int kept = 0;

    for (;;)
    {
        unsigned char header[10];

        if (at + 10 > size || ! readAt(fd, at, header, sizeof header) || header[0] != 'I' || header[1] != 'D' || header[2] != '3')
            break;

        const int major = header[3];
        const int flags = header[5];

        if (major < 2 || major > 4 || header[4] == 0xff || (header[6] | header[7] | header[8] | header[9]) & 0x80)
            break;

        const int64_t bodySize = syncsafe(header + 6);
        const int64_t end = at + 10 + bodySize + (major == 4 && (flags & 0x10) != 0 ? 10 : 0);

        if (bodySize > kMaxWalkedBytes || at + 10 + bodySize > size)
            break;

        std::vector<unsigned char> body((size_t) bodySize);

        if (! body.empty() && ! readAt(fd, at + 10, body.data(), body.size()))
            break;

        // Before 2.4, unsynchronisation covers the whole tag (an 0xff 0x00
        // pair stands for 0xff); the tag is rewritten without it. In 2.4 it
        // is each frame's, and the frames are copied as they are.
        const bool unsynchronised = (flags & 0x80) != 0 && major < 4;

        if (unsynchronised)
        {
            size_t out = 0;
            for (size_t i = 0; i < body.size(); ++i)
                if (! (i > 0 && body[i] == 0 && body[i - 1] == 0xff))
                    body[out++] = body[i];
            body.resize(out);
        }

        size_t pos = 0;

        // An extended header holds nothing the frames need (a CRC, padding
        // sizes, restrictions): it is left out.
        if (major >= 3 && (flags & 0x40) != 0 && body.size() >= 4)
            pos = major == 3 ? bigEndian(body.data(), 4) + 4 : syncsafe(body.data());

        const size_t headerBytes = major == 2 ? 6 : 10;
        std::string frames;

        while (pos + headerBytes <= body.size() && body[pos] != 0)
        {
            const auto* f = body.data() + pos;
            const size_t frameSize = major == 2 ? bigEndian(f + 3, 3) : major == 3 ? bigEndian(f + 4, 4) : syncsafe(f + 4);

            if (frameSize > body.size() - pos - headerBytes)
                break;

            if (kept < maxFrames)
            {
                frames.append(reinterpret_cast<const char*>(f), headerBytes + frameSize);
                ++kept;
            }
            else
                ++bound.droppedFrames;

            pos += headerBytes + frameSize;
        }

        rewritten.append("ID3");
        rewritten += (char) major;
        rewritten += (char) header[4];
        rewritten += (char) (flags & ~(0x40 | 0x10 | (unsynchronised ? 0x80 : 0)));
        appendSyncsafe(rewritten, frames.size());
        rewritten += frames;
        at = end;
    }

    if (bound.droppedFrames > 0)
    {
        bound.tags = std::move(rewritten);
        bound.replaced = at;
    }
    else
        bound.droppedFrames = 0;

    return bound;
}

} // namespace larimo
