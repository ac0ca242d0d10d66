// Lower-case hexadecimal text of digests, as they are compared and stored.
#pragma once

#include <string>

namespace corvalin
{

// Two lower-case hexadecimal digits per byte, no separators.
std::string StringToHex(const std::string& Bytes);

// The value of one hexadecimal digit of either case, -1 for any other byte.
constexpr int HexDigitValue(char C)
{
  if (C >= '0' && C <= '9')
    return C - '0';
  if (C >= 'a' && C <= 'f')
    return C - 'a' + 10;
  if (C >= 'A' && C <= 'F')
    return C - 'A' + 10;
  return -1;
}

} // namespace corvalin
