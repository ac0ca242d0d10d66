// Text helpers of the configuration code: ASCII letter case for names, paths
// and keys, integers as the generic value conversion reads them, and the
// repair of text that is not well-formed UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace corvalin::configtext
{

std::string Upper(std::string_view Text);
std::string Lower(std::string_view Text);
bool SameText(std::string_view A, std::string_view B);
bool StartsText(std::string_view Prefix, std::string_view Text);

// Decimal integer with optional blanks in front and an optional sign;
// "$" or "0x" in front of hexadecimal digits. False for anything else or an
// overflow of 64 bits.
bool TryTextToInt64(std::string_view Text, int64_t& Value);

// Each byte that starts no well-formed sequence becomes U+FFFD.
std::string RepairUTF8(std::string_view Text);

} // namespace corvalin::configtext
