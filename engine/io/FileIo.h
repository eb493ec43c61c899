#pragma once

#include <cstddef>

#include <sys/types.h>

namespace larimo
{

// Writes all `size` bytes to `fd`, going on after an interrupted or partial
// write. False when a write fails (errno says why; ENOSPC when the file
// system took nothing more).
bool writeAll(int fd, const void* data, size_t size) noexcept;

// Reads exactly `size` bytes of `fd` from `offset`, going on after an
// interrupted or partial read. False on an error or before `size` bytes.
bool readAllAt(int fd, void* data, size_t size, off_t offset) noexcept;

} // namespace larimo
