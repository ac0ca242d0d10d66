/*
 * Compares the key hash functions with fixed expected values and checks the wide-key comparisons
 * byte by byte. The numbers pin the results, so a rewritten hash has to give the same ones. The
 * 64-bit key hash is also tied to the general function: same bytes and seed 0 give the same
 * result.
 */
#include "foundation/keyhashes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace corvalin
{
namespace
{

TEST(MurmurHash3x86_32, PublishedVectors)
{
  struct TCase
  {
    std::string Data;
    uint32_t Seed;
    uint32_t Expected;
  };
  const TCase cases[] = {
      {"", 0, 0x00000000},
      {"", 1, 0x514E28B7},
      {"", 0xFFFFFFFF, 0x81F16F39},
      {std::string(4, '\0'), 0, 0x2362F9DE},
      {"aaaa", 0x9747B28C, 0x5A97808A},
      {"abc", 0, 0xB3DD93FA},
      {"Hello, world!", 0x9747B28C, 0x24884CBA},
      {"The quick brown fox jumps over the lazy dog", 0x9747B28C, 0x2FA826CD},
      {"The quick brown fox jumps over the lazy dog", 0, 0x2E4FF723},
  };
  // The length comes from the string's size, so the case of four zero bytes is hashed in full.
  for (const auto& c : cases)
    EXPECT_EQ(MurmurHash3x86_32(c.Data.data(), uint32_t(c.Data.size()), c.Seed), c.Expected)
        << '"' << c.Data << "\" seed " << c.Seed;
}

TEST(FixedWidthKeyHashes, AreMurmurHash3WithSeedZero)
{
  std::array<uint8_t, 16> key{};
  for (size_t i = 0; i < key.size(); ++i)
    key[i] = uint8_t(i + 1);
  uint64_t key64;
  // Copied in memory order, so key64 holds the same eight bytes that the general function reads
  // below.
  std::memcpy(&key64, key.data(), 8);

  EXPECT_EQ(Hash64BitKey(key64), 0x0D4B1FBBu);
  EXPECT_EQ(Hash96BitKey(key.data()), 0x8F80F73Bu);
  EXPECT_EQ(Hash128BitKey(key.data()), 0xDA7E3067u);
  EXPECT_EQ(Hash64BitKey(0x0123456789ABCDEFull), 0xFA908422u);
  EXPECT_EQ(Hash64BitKey(key64), MurmurHash3x86_32(key.data(), 8, 0));

  // A pointer key hashes as its own 8 bytes, not what it points to.
  int object = 0;
  void* pointer = &object;
  EXPECT_EQ(Hash64BitKey(reinterpret_cast<uintptr_t>(pointer)),
            MurmurHash3x86_32(&pointer, sizeof pointer, 0));
}

TEST(MixInteger32, KnownValues)
{
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0},
      {1, 0xC2B73583},
      {2, 0xE90F1258},
      {12345, 0x02957FB1},
      {0x7FFFFFFF, 0xD7282104},
      {0xFFFFFFFF, 0xD5866458},
  };
  for (auto [key, expected] : cases)
    EXPECT_EQ(MixInteger32(key), expected) << key;
}

TEST(EqualWideKeys, EveryByteCounts)
{
  std::array<uint8_t, 64> a{}, b{};
  for (size_t i = 0; i < a.size(); ++i)
    a[i] = b[i] = uint8_t(i * 37);
  EXPECT_TRUE(Equal320BitKeys(a.data(), b.data()));
  EXPECT_TRUE(Equal512BitKeys(a.data(), b.data()));
  for (size_t i = 0; i < 64; ++i)
  {
    // Flips one bit and restores it below, so the keys differ in a single place per round. 320
    // bits are 40 bytes: from byte 40 on, the shorter comparison must still say equal.
    b[i] ^= 0x01;
    EXPECT_EQ(Equal320BitKeys(a.data(), b.data()), i >= 40) << "byte " << i;
    EXPECT_FALSE(Equal512BitKeys(a.data(), b.data())) << i;
    b[i] ^= 0x01;
  }
}

} // namespace
} // namespace corvalin
