/*
 * Asks the kernel for the memory size and the processor for its feature bits, keeping only the
 * leaf 1 registers for later queries.
 */
#include "foundation/systeminfo.h"

#include <sys/sysinfo.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace corvalin
{

int64_t GetTotalRAMMiB()
{
  struct sysinfo Info;
  if (sysinfo(&Info) != 0)
    return 0;
  // totalram counts units of mem_unit bytes; widening first keeps the product from overflowing 32
  // bits.
  const uint64_t Bytes = static_cast<uint64_t>(Info.totalram) * Info.mem_unit;
  return static_cast<int64_t>(Bytes / 1048576);
}

TCPUIDRegisters CPUID(uint32_t Leaf, uint32_t SubLeaf)
{
  TCPUIDRegisters Registers;
#if defined(__x86_64__) || defined(__i386__)
  // __get_cpuid_count checks the highest leaf first; asking beyond it would
  // return another leaf's data on some processors.
  __get_cpuid_count(Leaf, SubLeaf, &Registers.EAX, &Registers.EBX, &Registers.ECX, &Registers.EDX);
#else
  (void)Leaf;
  (void)SubLeaf;
#endif
  return Registers;
}

bool CPUFeatureInRegisters(TCPUFeature Feature, const TCPUIDRegisters& Leaf1)
{
  // sse3 has value 32, so it is bit 0 of ECX.
  const unsigned Bit = static_cast<unsigned>(Feature);
  if (Bit < 32)
    return (Leaf1.EDX >> Bit) & 1u;
  return (Leaf1.ECX >> (Bit - 32)) & 1u;
}

bool HasCPUFeature(TCPUFeature Feature)
{
  // Initialised once, even when threads race.
  static const TCPUIDRegisters Leaf1 = CPUID(1, 0);
  return CPUFeatureInRegisters(Feature, Leaf1);
}

} // namespace corvalin
