/*
 * Restricts the calling thread to CPUs given as a list, by exclusion or by a random draw. Each
 * pinning function builds a 32-bit mask and hands it to ApplyCPUSet, which cuts it to the CPUs
 * recorded at start-up. GetOnlineCPUCount records both that set and the count, so it has to run
 * before the first pinning, on a thread not yet pinned.
 */
#include "foundation/cpuaffinity.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "foundation/randomgenerator.h"

namespace corvalin
{

namespace
{

// Set once at start-up, read anywhere; publishes nothing else.
std::atomic<int32_t> CPUCount{1};
// The CPUs the daemon was started on. An administrator who starts it with
// taskset or inside a cpuset keeps it there: pinning never leaves this set.
std::atomic<uint32_t> AllowedCPUs{0xFFFFFFFFu};

uint32_t CallingThreadsCPUs()
{
  cpu_set_t CPUs;
  CPU_ZERO(&CPUs);
  if (sched_getaffinity(0, sizeof(CPUs), &CPUs) != 0)
    return 0xFFFFFFFFu;
  uint32_t Set = 0;
  for (int CPU = 0; CPU < CPU_SETSIZE; ++CPU)
    if (CPU_ISSET(CPU, &CPUs))
      Set |= CPUSetBit(CPU);
  // An unreadable affinity counts as no restriction; a mask of 0 would turn every later
  // ApplyCPUSet into a no-op.
  return Set != 0 ? Set : 0xFFFFFFFFu;
}

} // namespace

int32_t GetCPUCount()
{
  return CPUCount.load(std::memory_order_relaxed);
}

void SetCPUCount(int32_t Count)
{
  CPUCount.store(Count > 0 ? Count : 1, std::memory_order_relaxed);
}

int32_t GetOnlineCPUCount()
{
  const long Online = sysconf(_SC_NPROCESSORS_ONLN);
  AllowedCPUs.store(CallingThreadsCPUs(), std::memory_order_relaxed);
  SetCPUCount(Online > 0 ? static_cast<int32_t>(Online) : 1);
  return GetCPUCount();
}

uint32_t CPUSetOf(const TCPUList& List)
{
  uint32_t Set = 0;
  for (int32_t CPU : List)
    Set |= CPUSetBit(CPU);
  return Set;
}

uint32_t CPUSetExcluding(int32_t Count, const TCPUList& List)
{
  uint32_t Set = 0;
  for (int32_t CPU = 0; CPU < Count; ++CPU)
    Set |= CPUSetBit(CPU);
  // With Count 4 and List {1} this is 1111 & ~0010 = 1101 in binary: CPUs 0, 2 and 3.
  return Set & ~CPUSetOf(List);
}

void ApplyCPUSet(uint32_t Set)
{
  Set &= AllowedCPUs.load(std::memory_order_relaxed);
  // The kernel rejects an empty set, so the thread keeps the affinity it has.
  if (Set == 0)
    return;
  cpu_set_t CPUs;
  CPU_ZERO(&CPUs);
  for (int Bit = 0; Bit < 32; ++Bit)
    if (Set & (uint32_t{1} << Bit))
      CPU_SET(Bit, &CPUs);
  pthread_setaffinity_np(pthread_self(), sizeof(CPUs), &CPUs);
}

void PinThreadExcludingCPUs(const TCPUList& List)
{
  ApplyCPUSet(CPUSetExcluding(GetCPUCount(), List));
}

int32_t PinThreadToRandomCPUExcluding(const TCPUList& List, const TRandomSource& Random)
{
  const int32_t Count = GetCPUCount();
  // Entries are counted, not distinct CPUs: {0, 0} on two CPUs gives -1. This bound is what
  // guarantees that the loop below can end.
  if (static_cast<int64_t>(List.size()) >= Count)
    return -1;
  // Fewer entries than CPUs leave at least one CPU of [0, Count) unlisted.
  int32_t CPU;
  do
    CPU = static_cast<int32_t>(Random.NextInRange(0, static_cast<uint32_t>(Count)));
  while (std::find(List.begin(), List.end(), CPU) != List.end());
  ApplyCPUSet(CPUSetBit(CPU));
  return CPU;
}

void PinThreadToCPUs(const TCPUList& List)
{
  ApplyCPUSet(CPUSetOf(List));
}

int32_t PinThreadToRandomCPUOf(const TCPUList& List, const TRandomSource& Random)
{
  if (List.empty())
    return -1;
  // The draw is a position in List, so a CPU listed twice is twice as likely.
  const auto Index = static_cast<int32_t>(Random.NextInRange(0, static_cast<uint32_t>(List.size())));
  ApplyCPUSet(CPUSetBit(List[static_cast<size_t>(Index)]));
  return Index;
}

} // namespace corvalin
