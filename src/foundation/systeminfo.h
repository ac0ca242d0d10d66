// Facts about the machine read once: installed memory and the processor's
// instruction-set extensions.
#pragma once

#include <cstdint>

namespace corvalin
{

// Total RAM in MiB from sysinfo; 0 when sysinfo fails.
int64_t GetTotalRAMMiB();

struct TCPUIDRegisters
{
  uint32_t EAX = 0;
  uint32_t EBX = 0;
  uint32_t ECX = 0;
  uint32_t EDX = 0;
};

// All four registers zero on a processor without the instruction or leaf.
TCPUIDRegisters CPUID(uint32_t Leaf, uint32_t SubLeaf);

// Value n < 32 is bit n of EDX of leaf 1; value n >= 32 is bit n - 32 of ECX.
enum class TCPUFeature : uint8_t
{
  fpu,
  vme,
  de,
  pse,
  tsc,
  msr,
  pae,
  mce,
  xc8,
  apic,
  r1,
  sep,
  mtrr,
  pge,
  mca,
  cmov,
  pat,
  pse36,
  psn,
  clfsh,
  r2,
  ds,
  acpi,
  mmx,
  fxsr,
  sse,
  sse2,
  ss,
  htt,
  tm,
  ia64,
  pbe,
  sse3,
  pclmulqdq,
  dtes64,
  monitor,
  dscpl,
  vmx,
  smx,
  est,
  tm2,
  ssse3,
  cnxtid,
  sdbg,
  fma,
  cx16,
  xtpr,
  pdcm,
  r3,
  pcid,
  dca,
  sse41,
  sse42,
  x2apic,
  movbe,
  popcnt,
  tscdeadline,
  aes,
  xsave,
  osxsave,
  avx,
  f16c,
  rdrnd,
  hypervisor
};

// The feature's bit in the given leaf-1 registers.
bool CPUFeatureInRegisters(TCPUFeature Feature, const TCPUIDRegisters& Leaf1);
// The feature's bit in the leaf-1 registers read once per process.
bool HasCPUFeature(TCPUFeature Feature);

} // namespace corvalin
