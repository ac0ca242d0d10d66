/*
 * Turns bytes into readable text in groups of five, as 40 bits make exactly eight 5-bit
 * characters.
 */
#include "foundation/base32.h"

#include <cstdint>

namespace corvalin
{

const char Base32Alphabet[33] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

std::string BytesToBase32Groups(const void* Bytes, size_t Length)
{
  if (Length == 0 || Length % 5 != 0)
    return std::string();
  const auto* In = static_cast<const unsigned char*>(Bytes);
  std::string Result;
  Result.reserve(Length / 5 * 9);
  for (size_t Group = 0; Group < Length; Group += 5)
  {
    if (Group > 0)
      Result += '-';
    uint64_t Number = 0;
    // Runs from the last byte down, so the first lands lowest: 1, 0, 0, 0, 0 gives "BAAAAAAA".
    for (int I = 4; I >= 0; --I)
      Number = (Number << 8) | In[Group + static_cast<size_t>(I)];
    for (int I = 0; I < 8; ++I)
    {
      Result += Base32Alphabet[Number & 31];
      Number >>= 5;
    }
  }
  return Result;
}

} // namespace corvalin
