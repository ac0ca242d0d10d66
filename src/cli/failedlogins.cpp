/*
 * Counts refusals per key in a list ordered by last failure, with a hash index pointing at its
 * nodes. Both change together under FLock, which ForgetExpired expects its caller to hold.
 */
#include "cli/failedlogins.h"

#include <algorithm>

namespace corvalin
{

// At least one, since CountFailure takes the last entry of a full table.
TFailedLoginTable::TFailedLoginTable(const TClockSource& Clock, size_t Capacity)
    : FClock(Clock), FCapacity(std::max<size_t>(Capacity, 1))
{
}

void TFailedLoginTable::ForgetExpired(int64_t Now)
{
  // The oldest refusal is at the back, so the loop can stop at the first entry young enough.
  while (!FOrder.empty() && Now - FOrder.back().LastFailure >= ForgetAfterMs)
  {
    FIndex.erase(FOrder.back().Key);
    FOrder.pop_back();
  }
}

uint32_t TFailedLoginTable::CountFailure(const std::string& Key)
{
  TLockGuard Guard(FLock);
  const int64_t Now = FClock.Milliseconds();
  ForgetExpired(Now);
  auto Found = FIndex.find(Key);
  if (Found == FIndex.end())
  {
    if (FOrder.size() >= FCapacity)
    {
      FIndex.erase(FOrder.back().Key);
      FOrder.pop_back();
    }
    FOrder.push_front(TEntry{Key, 0, Now});
    Found = FIndex.emplace(Key, FOrder.begin()).first;
  }
  else
    FOrder.splice(FOrder.begin(), FOrder, Found->second);
  // Moving a node with splice leaves the iterator in FIndex valid.
  TEntry& Entry = *Found->second;
  if (Entry.Count < UINT32_MAX)
    ++Entry.Count;
  Entry.LastFailure = Now;
  return Entry.Count;
}

void TFailedLoginTable::Forget(const std::string& Key)
{
  TLockGuard Guard(FLock);
  const auto Found = FIndex.find(Key);
  if (Found == FIndex.end())
    return;
  FOrder.erase(Found->second);
  FIndex.erase(Found);
}

uint32_t TFailedLoginTable::Count(const std::string& Key)
{
  TLockGuard Guard(FLock);
  ForgetExpired(FClock.Milliseconds());
  const auto Found = FIndex.find(Key);
  return Found == FIndex.end() ? 0 : Found->second->Count;
}

size_t TFailedLoginTable::Size()
{
  TLockGuard Guard(FLock);
  ForgetExpired(FClock.Milliseconds());
  return FOrder.size();
}

uint32_t TFailedLoginTable::DelayMs(uint32_t Count, uint32_t RandomMs)
{
  // In 64 bits, so a large count cannot wrap: 3 and 400 give 7900, 12 gives MaxDelayMs.
  const uint64_t Delay = static_cast<uint64_t>(Count) * DelayPerFailureMs + std::min<uint32_t>(RandomMs, 999);
  return static_cast<uint32_t>(std::min<uint64_t>(Delay, MaxDelayMs));
}

} // namespace corvalin
