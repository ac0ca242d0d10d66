#include "foundation/crc32c.h"

#include "foundation/processorfeatures.h"

#include <array>
#include <cstring>
#include <nmmintrin.h>

namespace corvalin
{

namespace
{

constexpr uint32_t CastagnoliReflected = 0x82F63B78;

using TCRCTables = std::array<std::array<uint32_t, 256>, 8>;

// Built by the compiler, so the software routine is usable before any
// start-up code has run.
constexpr TCRCTables BuildTables()
{
  TCRCTables T{};
  for (uint32_t i = 0; i < 256; ++i)
  {
    uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit)
      r = (r >> 1) ^ ((r & 1) ? CastagnoliReflected : 0);
    T[0][i] = r;
  }
  for (int k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i)
      T[k][i] = (T[k - 1][i] >> 8) ^ T[0][T[k - 1][i] & 0xFF];
  return T;
}

constexpr TCRCTables Tables = BuildTables();

inline uint32_t ByteStep(uint32_t r, uint8_t b)
{
  return Tables[0][(r ^ b) & 0xFF] ^ (r >> 8);
}

} // namespace

std::atomic<TCRC32CRoutine> CRC32CHook{&CRC32CSoftware};

namespace
{
// Here rather than beside the detection so that every program that checksums
// anything links it in; it runs before main(), ahead of any dictionary that a
// static object might fill, and the software routine covers anything earlier.
[[maybe_unused]] const bool FeaturesDetected = (DetectProcessorFeatures(), true);
} // namespace

uint32_t CRC32CSoftware(uint32_t Seed, const void* Data, uint32_t Length)
{
  if (Data == nullptr || Length == 0)
    return Seed;
  const auto* p = static_cast<const uint8_t*>(Data);
  uint32_t r = ~Seed;
  if (Length >= 8)
  {
    while ((reinterpret_cast<uintptr_t>(p) & 7) != 0)
    {
      r = ByteStep(r, *p++);
      --Length;
    }
    while (Length >= 8)
    {
      uint64_t w;
      std::memcpy(&w, p, 8);
      w ^= r;
      r = Tables[7][w & 0xFF] ^ Tables[6][(w >> 8) & 0xFF] ^ Tables[5][(w >> 16) & 0xFF] ^
          Tables[4][(w >> 24) & 0xFF] ^ Tables[3][(w >> 32) & 0xFF] ^ Tables[2][(w >> 40) & 0xFF] ^
          Tables[1][(w >> 48) & 0xFF] ^ Tables[0][w >> 56];
      p += 8;
      Length -= 8;
    }
  }
  while (Length-- > 0)
    r = ByteStep(r, *p++);
  return ~r;
}

__attribute__((target("sse4.2"))) uint32_t CRC32CHardware(uint32_t Seed, const void* Data, uint32_t Length)
{
  if (Data == nullptr || Length == 0)
    return Seed;
  const auto* p = static_cast<const uint8_t*>(Data);
  uint64_t r = ~Seed;
  for (uint32_t n = Length / 8; n > 0; --n)
  {
    uint64_t w;
    std::memcpy(&w, p, 8);
    r = _mm_crc32_u64(r, w);
    p += 8;
  }
  auto r32 = static_cast<uint32_t>(r);
  if (Length & 4)
  {
    uint32_t w;
    std::memcpy(&w, p, 4);
    r32 = _mm_crc32_u32(r32, w);
    p += 4;
  }
  if (Length & 2)
  {
    uint16_t w;
    std::memcpy(&w, p, 2);
    r32 = _mm_crc32_u16(r32, w);
    p += 2;
  }
  if (Length & 1)
    r32 = _mm_crc32_u8(r32, *p);
  return ~r32;
}

__attribute__((target("sse4.2"))) uint32_t CRC32CHardwareProbe()
{
  return _mm_crc32_u32(0, 1);
}

} // namespace corvalin
