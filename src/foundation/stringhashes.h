// Hashes of texts and byte strings whose values leave the process (cache keys,
// identifiers and eight-digit hexadecimal values in the web interface), so
// they must never change.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvalin
{

// ELF (PJW) hash over the bytes of Text; an empty text gives 0.
uint32_t HashStringELF(std::string_view Text);

// Paul Hsieh's SuperFastHash, starting from Length; 0 for no data or a Length
// below 1. Tail bytes are read as unsigned values.
uint32_t SuperFastHash(const void* Data, int32_t Length);

} // namespace corvalin
