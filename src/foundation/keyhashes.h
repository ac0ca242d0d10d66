// Hashes and comparisons of the fixed-width keys of the dictionaries and
// caches. Straight-line and inline: they run under every lookup of the packet
// path.
#pragma once

#include <cstdint>
#include <cstring>

namespace corvalin
{

namespace keyhash_detail
{

inline uint32_t Rotl32(uint32_t x, int r)
{
  return (x << r) | (x >> (32 - r));
}

inline uint32_t LoadLE32(const void* p)
{
  uint32_t v;
  std::memcpy(&v, p, 4); // the build targets little-endian x86-64 only
  return v;
}

inline uint32_t MixBlock(uint32_t h, uint32_t k)
{
  k *= 0xCC9E2D51;
  k = Rotl32(k, 15);
  k *= 0x1B873593;
  h ^= k;
  h = Rotl32(h, 13);
  return h * 5 + 0xE6546B64;
}

inline uint32_t Finish(uint32_t h, uint32_t Length)
{
  h ^= Length;
  h ^= h >> 16;
  h *= 0x85EBCA6B;
  h ^= h >> 13;
  h *= 0xC2B2AE35;
  h ^= h >> 16;
  return h;
}

} // namespace keyhash_detail

// Robert Jenkins' 32-bit integer hash, 7-shift form.
inline uint32_t MixInteger32(uint32_t Key)
{
  uint32_t a = Key;
  a -= a << 6;
  a ^= a >> 17;
  a -= a << 9;
  a ^= a << 4;
  a -= a << 3;
  a ^= a << 10;
  a ^= a >> 15;
  return a;
}

// MurmurHash3_x86_32 over any number of bytes; the fixed-width hashes below
// are its unrolled forms with seed 0.
uint32_t MurmurHash3x86_32(const void* Data, uint32_t Length, uint32_t Seed);

namespace keyhash_detail
{

// Blocks is a constant, so the loop unrolls into straight-line code.
template <int Blocks>
inline uint32_t HashBlocks(const uint8_t* p)
{
  uint32_t h = 0;
#pragma GCC unroll 4
  for (int i = 0; i < Blocks; ++i)
    h = MixBlock(h, LoadLE32(p + 4 * i));
  return Finish(h, 4 * Blocks);
}

} // namespace keyhash_detail

// A pointer key is hashed as its 8 bytes: pass reinterpret_cast<uintptr_t>(P).
inline uint32_t Hash64BitKey(uint64_t Key)
{
  uint8_t bytes[8];
  std::memcpy(bytes, &Key, 8);
  return keyhash_detail::HashBlocks<2>(bytes);
}

inline uint32_t Hash96BitKey(const void* Key12)
{
  return keyhash_detail::HashBlocks<3>(static_cast<const uint8_t*>(Key12));
}

inline uint32_t Hash128BitKey(const void* Key16)
{
  return keyhash_detail::HashBlocks<4>(static_cast<const uint8_t*>(Key16));
}

namespace keyhash_detail
{

// Differences of all words folded together without an early exit, so the
// time does not depend on where two keys differ.
template <int Words>
inline bool EqualWords(const void* A, const void* B)
{
  const auto* a = static_cast<const uint8_t*>(A);
  const auto* b = static_cast<const uint8_t*>(B);
  uint64_t diff = 0;
  for (int i = 0; i < Words; ++i)
  {
    uint64_t x, y;
    std::memcpy(&x, a + 8 * i, 8);
    std::memcpy(&y, b + 8 * i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

} // namespace keyhash_detail

inline bool Equal320BitKeys(const void* A, const void* B)
{
  return keyhash_detail::EqualWords<5>(A, B);
}

inline bool Equal512BitKeys(const void* A, const void* B)
{
  return keyhash_detail::EqualWords<8>(A, B);
}

} // namespace corvalin
