// Strict decimal numbers in address, network and port texts: digits only,
// no sign, no blanks, no overflow past Max.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvalin
{

inline bool ParseDecimalText(std::string_view Text, uint32_t Max, uint32_t& Value)
{
  if (Text.empty())
    return false;
  uint64_t V = 0;
  for (char C : Text)
  {
    if (C < '0' || C > '9')
      return false;
    V = V * 10 + static_cast<uint32_t>(C - '0');
    if (V > Max)
      return false;
  }
  Value = static_cast<uint32_t>(V);
  return true;
}

} // namespace corvalin
