/*
 * Loops over POSIX write and pread until the whole buffer is transferred or a call gets nowhere.
 */
#include "engine/io/FileIo.h"

#include <cerrno>

#include <unistd.h>

namespace larimo
{

bool writeAll(int fd, const void* data, size_t size) noexcept
{
    const auto* bytes = static_cast<const char*>(data);

    while (size > 0)
    {
        const auto n = ::write(fd, bytes, size);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
        {
            // A write returning 0 does not set errno, which could still hold an older error.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }

        bytes += n;
        size -= (size_t) n;
    }

    return true;
}

bool readAllAt(int fd, void* data, size_t size, off_t offset) noexcept
{
    auto* bytes = static_cast<char*>(data);

    for (size_t done = 0; done < size;)
    {
        // After 3 of 10 bytes this asks for 7 at offset + 3; the descriptor's own position does
        // not move.
        const auto n = ::pread(fd, bytes + done, size - done, offset + (off_t) done);

        if (n < 0 && errno == EINTR)
            continue;

        // 0 is the end of the file, and leaves errno unset.
        if (n <= 0)
            return false;

        done += (size_t) n;
    }

    return true;
}

} // namespace larimo
