/*
 * Checks the reported memory size against sysinfo and the CPU feature queries against CPUID. The
 * mapping from feature to register bit is tested on made-up registers, so it does not depend on
 * the host; the tests that execute CPUID are skipped off x86-64.
 */
#include "foundation/systeminfo.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

namespace corvalin
{
namespace
{

TEST(SystemInfo, TotalRAMComesFromSysinfo)
{
  struct sysinfo Info;
  ASSERT_EQ(sysinfo(&Info), 0);
  // sysinfo counts in units of mem_unit bytes: 2097152 units of 4096 bytes are 8192 MiB. Widening
  // before the multiplication avoids a wrap where unsigned long has 32 bits.
  const int64_t Expected =
      static_cast<int64_t>(static_cast<uint64_t>(Info.totalram) * Info.mem_unit / 1048576);
  EXPECT_GT(GetTotalRAMMiB(), 0);
  EXPECT_EQ(GetTotalRAMMiB(), Expected);
}

// A feature's value encodes its place: 0 to 31 are bits of EDX, 32 to 63 bits of ECX. Reordering
// the enumerators would break the lookup.
static_assert(static_cast<int>(TCPUFeature::fpu) == 0);
static_assert(static_cast<int>(TCPUFeature::pbe) == 31);
static_assert(static_cast<int>(TCPUFeature::sse3) == 32);
static_assert(static_cast<int>(TCPUFeature::hypervisor) == 63);

TEST(SystemInfo, FeatureNamesItsBitInEDXOrECX)
{
  const struct
  {
    TCPUFeature Feature;
    bool InECX;
    int Bit;
  } Cases[] = {
      {TCPUFeature::fpu, false, 0},        {TCPUFeature::tsc, false, 4},   {TCPUFeature::sse, false, 25},
      {TCPUFeature::sse2, false, 26},      {TCPUFeature::pbe, false, 31},  {TCPUFeature::sse3, true, 0},
      {TCPUFeature::ssse3, true, 9},       {TCPUFeature::sse42, true, 20}, {TCPUFeature::popcnt, true, 23},
      {TCPUFeature::aes, true, 25},        {TCPUFeature::avx, true, 28},   {TCPUFeature::rdrnd, true, 30},
      {TCPUFeature::hypervisor, true, 31},
  };
  for (const auto& C : Cases)
  {
    // With a single bit set, just one of the 64 values may match; for aes, bit 25 of ECX, that is
    // 32 + 25 = 57.
    TCPUIDRegisters Only;
    (C.InECX ? Only.ECX : Only.EDX) = 1u << C.Bit;
    for (int Value = 0; Value < 64; ++Value)
    {
      const auto Feature = static_cast<TCPUFeature>(Value);
      EXPECT_EQ(CPUFeatureInRegisters(Feature, Only), Feature == C.Feature)
          << "bit " << C.Bit << (C.InECX ? " of ECX" : " of EDX") << ", feature " << Value;
    }
  }
  // Unrelated EAX/EBX bits never count.
  TCPUIDRegisters Noise;
  Noise.EAX = Noise.EBX = 0xFFFFFFFFu;
  EXPECT_FALSE(CPUFeatureInRegisters(TCPUFeature::aes, Noise));
}

TEST(SystemInfo, HostFeaturesMatchCPUIDLeaf1)
{
#if defined(__x86_64__)
  // Both features belong to the x86-64 baseline, so they can be demanded of any host; the others
  // are compared with the raw bits.
  EXPECT_TRUE(HasCPUFeature(TCPUFeature::sse2));
  EXPECT_TRUE(HasCPUFeature(TCPUFeature::fpu));
  const TCPUIDRegisters Leaf1 = CPUID(1, 0);
  EXPECT_EQ(HasCPUFeature(TCPUFeature::aes), ((Leaf1.ECX >> 25) & 1u) != 0);
  EXPECT_EQ(HasCPUFeature(TCPUFeature::hypervisor), ((Leaf1.ECX >> 31) & 1u) != 0);
  // Leaf 0 names the vendor in EBX, EDX, ECX: never all zero on a real CPU.
  const TCPUIDRegisters Leaf0 = CPUID(0, 0);
  // EAX of leaf 0 is the highest basic leaf, so it must be at least 1 for the reading of leaf 1 to
  // mean anything.
  EXPECT_GE(Leaf0.EAX, 1u);
  EXPECT_NE(Leaf0.EBX | Leaf0.ECX | Leaf0.EDX, 0u);
#else
  GTEST_SKIP() << "CPUID exists on x86 only";
#endif
}

TEST(SystemInfo, LeafBeyondTheHighestGivesZeroes)
{
#if defined(__x86_64__)
  // Some processors answer a leaf beyond the highest with data of another leaf, so the zeroes
  // cannot be left to the hardware.
  const TCPUIDRegisters Invalid = CPUID(0x7FFFFFFFu, 0);
  EXPECT_EQ(Invalid.EAX | Invalid.EBX | Invalid.ECX | Invalid.EDX, 0u);
#else
  GTEST_SKIP() << "CPUID exists on x86 only";
#endif
}

} // namespace
} // namespace corvalin
