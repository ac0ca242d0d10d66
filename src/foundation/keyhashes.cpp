/*
 * Hashes a byte string in 4-byte blocks, then mixes in the one to three bytes left over and the
 * length.
 */
#include "foundation/keyhashes.h"

namespace corvalin
{

uint32_t MurmurHash3x86_32(const void* Data, uint32_t Length, uint32_t Seed)
{
  using namespace keyhash_detail;
  const auto* p = static_cast<const uint8_t*>(Data);
  uint32_t h = Seed;
  for (uint32_t n = Length / 4; n > 0; --n, p += 4)
    h = MixBlock(h, LoadLE32(p));
  uint32_t k = 0;
  // A 7-byte key leaves three bytes after one block: all three cases run, and p[2] lands in bits
  // 16 to 23.
  switch (Length & 3)
  {
  case 3:
    k ^= static_cast<uint32_t>(p[2]) << 16;
    [[fallthrough]];
  case 2:
    k ^= static_cast<uint32_t>(p[1]) << 8;
    [[fallthrough]];
  case 1:
    k ^= p[0];
    k *= 0xCC9E2D51;
    k = Rotl32(k, 15);
    k *= 0x1B873593;
    h ^= k;
  }
  return Finish(h, Length);
}

} // namespace corvalin
