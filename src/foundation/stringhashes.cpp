/*
 * Computes two 32-bit hashes, one byte by byte and one in four-byte rounds with a separate tail
 * step and final mixing.
 */
#include "foundation/stringhashes.h"

#include <cstring>

namespace corvalin
{

uint32_t HashStringELF(std::string_view Text)
{
  uint32_t h = 0;
  for (unsigned char c : Text)
  {
    h = (h << 4) + c;
    uint32_t g = h & 0xF0000000;
    // Clears the top four bits and folds them into bits 4 to 7: 0x12345678 becomes 0x02345668.
    h ^= g ^ (g >> 24);
  }
  return h;
}

namespace
{

inline uint32_t Load16(const uint8_t* p)
{
  uint16_t v;
  // memcpy allows unaligned data; the value follows the host's byte order.
  std::memcpy(&v, p, 2);
  return v;
}

} // namespace

uint32_t SuperFastHash(const void* Data, int32_t Length)
{
  if (Data == nullptr || Length < 1)
    return 0;
  const auto* p = static_cast<const uint8_t*>(Data);
  uint32_t h = static_cast<uint32_t>(Length);
  // A Length of 7 means one full round and a three-byte tail.
  int32_t rem = Length & 3;
  for (int32_t n = Length >> 2; n > 0; --n, p += 4)
  {
    h += Load16(p);
    uint32_t tmp = (Load16(p + 2) << 11) ^ h;
    h = (h << 16) ^ tmp;
    h += h >> 11;
  }
  switch (rem)
  {
  case 3:
    h += Load16(p);
    h ^= h << 16;
    h ^= static_cast<uint32_t>(p[2]) << 18;
    h += h >> 11;
    break;
  case 2:
    h += Load16(p);
    h ^= h << 11;
    h += h >> 17;
    break;
  case 1:
    h += p[0];
    h ^= h << 10;
    h += h >> 1;
    break;
  }
  h ^= h << 3;
  h += h >> 5;
  h ^= h << 4;
  h += h >> 17;
  h ^= h << 25;
  h += h >> 6;
  return h;
}

} // namespace corvalin
