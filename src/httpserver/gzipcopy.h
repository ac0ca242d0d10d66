// One gzip file (RFC 1952) of a block of memory, deflated at a chosen level:
// the compressed copies of cached web files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvalin
{

// False (Out then undefined) when zlib refuses; level 9 is the strongest.
bool GzipCompress(const uint8_t* Data, size_t Size, int Level, std::vector<uint8_t>& Out);

} // namespace corvalin
