// Pinning the calling thread to CPUs. The CPU set is a 32-bit mask: bit n
// stands for CPU n, and CPU numbers are taken modulo 32.
#pragma once

#include "foundation/randomgenerator.h"

#include <cstdint>
#include <vector>

namespace corvalin
{

using TCPUList = std::vector<int32_t>;

// The number of online CPUs: 1 until GetOnlineCPUCount runs at start-up.
int32_t GetCPUCount();
// For start-up code that knows better, and for tests.
void SetCPUCount(int32_t Count);
// Stores (and returns) the number of online CPUs, and takes the calling
// thread's CPUs as the ones every later pinning stays within.
int32_t GetOnlineCPUCount();

// The bit of CPU n.
constexpr uint32_t CPUSetBit(int32_t CPU)
{
  return uint32_t{1} << (static_cast<uint32_t>(CPU) % 32);
}
// Exactly the listed CPUs.
uint32_t CPUSetOf(const TCPUList& List);
// CPUs 0 .. Count - 1 without the listed ones.
uint32_t CPUSetExcluding(int32_t Count, const TCPUList& List);
// Applies the set, less the CPUs outside what the daemon was started on, to
// the calling thread; when nothing is left, or the call fails, the thread
// runs where it may.
void ApplyCPUSet(uint32_t Set);

void PinThreadExcludingCPUs(const TCPUList& List);
// −1 (and nothing changes) when the list holds at least as many entries as
// there are CPUs; else the CPU drawn from Random, which is not in the list.
int32_t PinThreadToRandomCPUExcluding(const TCPUList& List,
                                      const TRandomSource& Random = TRandomSource::Real());
void PinThreadToCPUs(const TCPUList& List);
// The index into List drawn from Random; −1 (and nothing changes) for an
// empty list.
int32_t PinThreadToRandomCPUOf(const TCPUList& List, const TRandomSource& Random = TRandomSource::Real());

} // namespace corvalin
