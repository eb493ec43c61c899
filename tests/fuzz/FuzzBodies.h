#pragma once

#include <cstddef>
#include <cstdint>

namespace larimo::fuzz
{

// Opens the bytes as a dropped recording would be opened, and reads them as
// the engine and the preview do: in order through the first million samples,
// and once from the middle.
void readSource(const uint8_t* data, size_t size);

// Restores the bytes as a host's saved state.
void loadState(const uint8_t* data, size_t size);

} // namespace larimo::fuzz
