/*
 * Runs the CRC-32C routines against known answers, against each other and at the edges of their
 * input. Routines() gathers the software routine, whatever the hook holds and, where the processor
 * has SSE4.2, the hardware one; the first three tests loop over that list. The other two check
 * which routine the hook holds and that the processor feature set stays the same when detected
 * again.
 */
#include "foundation/crc32c.h"
#include "foundation/processorfeatures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

struct TRoutine
{
  const char* Name;
  TCRC32CRoutine Routine;
};

std::vector<TRoutine> Routines()
{
  std::vector<TRoutine> r{{"software", &CRC32CSoftware}, {"hook", CRC32CHook.load()}};
  // Listed only where SSE4.2 is present, so that the loops never call the hardware routine on a
  // processor that lacks the instruction.
  if (ProcessorHasSSE42())
    r.push_back({"hardware", &CRC32CHardware});
  return r;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t (*f)(size_t))
{
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = f(i);
  return v;
}

TEST(CRC32C, KnownAnswersOnEveryRoutine)
{
  struct TCase
  {
    std::vector<uint8_t> Data;
    uint32_t Expected;
  };
  const std::string check = "123456789";
  const std::vector<TCase> cases = {
      {{check.begin(), check.end()}, 0xE3069283},
      {std::vector<uint8_t>(32, 0x00), 0x8A9136AA},
      {std::vector<uint8_t>(32, 0xFF), 0x62A8AB43},
      {Bytes(32, [](size_t i) { return uint8_t(i); }), 0x46DD794E},
      {Bytes(32, [](size_t i) { return uint8_t(31 - i); }), 0x113FDB5C},
      {Bytes(1000, [](size_t i) { return uint8_t(i * 7 + 3); }), 0xDD2EDFF7},
  };
  // A seed of 0 must give the standard CRC-32C, so the inversions before and after belong inside
  // each routine and callers add none.
  for (const auto& r : Routines())
    for (const auto& c : cases)
      EXPECT_EQ(r.Routine(0, c.Data.data(), uint32_t(c.Data.size())), c.Expected)
          << r.Name << " over " << c.Data.size() << " bytes";
}

TEST(CRC32C, NoDataOrZeroLengthGivesTheSeed)
{
  const char data[] = "x";
  for (const auto& r : Routines())
  {
    // The length is 10 here, so the null pointer has to be noticed before the first read.
    EXPECT_EQ(r.Routine(0x12345678, nullptr, 10), 0x12345678u) << r.Name;
    EXPECT_EQ(r.Routine(0x12345678, data, 0), 0x12345678u) << r.Name;
    EXPECT_EQ(r.Routine(0, nullptr, 0), 0u) << r.Name;
  }
}

// Every length and start alignment crosses the byte, word and tail steps of
// both routines; the results must agree and chain over a split.
TEST(CRC32C, RoutinesAgreeAtEveryAlignmentAndChainOverSplits)
{
  // The furthest byte used is at 7 + 200 = 207, well inside the 300.
  std::vector<uint8_t> buffer = Bytes(300, [](size_t i) { return uint8_t(i * 131 + 17); });
  for (const auto& r : Routines())
    for (uint32_t start = 0; start < 8; ++start)
      for (uint32_t length = 0; length <= 200; ++length)
      {
        const uint8_t* p = buffer.data() + start;
        const uint32_t whole = CRC32CSoftware(0, p, length);
        ASSERT_EQ(r.Routine(0, p, length), whole) << r.Name << " " << start << "+" << length;
        // A length of 200 splits into 66 and 134. Lengths 0 to 2 split at 0, so the first call
        // gets no data and must pass its seed on.
        const uint32_t split = length / 3;
        ASSERT_EQ(r.Routine(r.Routine(0, p, split), p + split, length - split), whole)
            << r.Name << " split " << start << "+" << length;
      }
}

TEST(CRC32C, HardwareIsChosenExactlyWhenTheInstructionPassesItsProbe)
{
  if (ProcessorHasSSE42())
  {
    EXPECT_EQ(CRC32CHardwareProbe(), 0xDD45AAB8u);
    EXPECT_EQ(CRC32CHook.load(), &CRC32CHardware);
  }
  else
  {
    EXPECT_EQ(CRC32CHook.load(), &CRC32CSoftware);
  }
  EXPECT_EQ(CRC32C(0, "123456789", 9), 0xE3069283u);
}

TEST(ProcessorFeatures, AVXOnlyWithOSSupportAndSSE2Always)
{
  const TProcessorFeatureSet f = ProcessorFeatures();
  EXPECT_NE(f.Leaf1EDX & (1u << 26), 0u) << "every x86-64 processor has SSE2";
  // Bit 28 of this word is the AVX flag and bit 27 is OSXSAVE.
  EXPECT_EQ(ProcessorHasAVX(), (f.Leaf1ECX & (1u << 28)) != 0);
  if (ProcessorHasAVX())
  {
    EXPECT_NE(f.Leaf1ECX & (1u << 27), 0u) << "AVX kept without OSXSAVE";
  }
  // Detecting again changes nothing.
  DetectProcessorFeatures();
  const TProcessorFeatureSet g = ProcessorFeatures();
  EXPECT_EQ(std::memcmp(&f, &g, sizeof f), 0);
}

} // namespace
} // namespace corvalin
