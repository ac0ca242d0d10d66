// Grouped Base32 text for identifiers that people read out and type in: the
// alphabet leaves out I and O (and the digits 0 and 1) so none can be mistaken.
#pragma once

#include <cstddef>
#include <string>

namespace corvalin
{

extern const char Base32Alphabet[33]; // "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"

// Empty unless Length is a multiple of 5. Each 5-byte group, read as a
// little-endian 40-bit number, gives eight characters from the lowest 5 bits
// up; groups are joined by '-'. 10 bytes give "XXXXXXXX-XXXXXXXX".
std::string BytesToBase32Groups(const void* Bytes, size_t Length);

} // namespace corvalin
