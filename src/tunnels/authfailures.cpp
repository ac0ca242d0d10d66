/*
 * Returns a growing delay for each failed authentication of an IPv4 address and limits how often
 * that address is logged. Failed and Passed change the table while Failures and Size read it, all
 * under FLock. No timer removes old entries: they restart at the address's next failure, or leave
 * through Passed or eviction.
 */
#include "tunnels/authfailures.h"

#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/monotonicclock.h"

#include <algorithm>

namespace corvalin
{

TAuthFailureTracker::TAuthFailureTracker(const TClockSource* Clock, int32_t Capacity)
    : FLock(this), FClock(Clock ? *Clock : TClockSource::Real()),
      FCapacity(static_cast<size_t>(std::max(Capacity, 1)))
{
}

void TAuthFailureTracker::MakeRoom()
{
  // The caller holds FLock. This is a linear scan, and an empty table leaves Oldest at end, so
  // nothing is erased.
  auto Oldest = FEntries.begin();
  for (auto It = FEntries.begin(); It != FEntries.end(); ++It)
    if (It->second.LastFailureMs < Oldest->second.LastFailureMs)
      Oldest = It;
  if (Oldest != FEntries.end())
    FEntries.erase(Oldest);
}

uint32_t TAuthFailureTracker::Failed(uint32_t PeerIPv4)
{
  TLockGuard Guard(FLock);
  const int64_t Now = FClock.Milliseconds();
  auto Found = FEntries.find(PeerIPv4);
  if (Found == FEntries.end())
  {
    // Only an address not yet in the table needs room, and it is made before the insert, so the
    // size stays within FCapacity.
    if (FEntries.size() >= FCapacity)
      MakeRoom();
    Found = FEntries.emplace(PeerIPv4, TEntry{}).first;
  }
  TEntry& Entry = Found->second;
  // A gap of exactly WindowMs still continues the series. A longer one also clears the notice
  // state, so the address can be named again at its fifth failure.
  if (Entry.Failures > 0 && Now - Entry.LastFailureMs > WindowMs)
    Entry = TEntry{};
  ++Entry.Failures;
  ++Entry.SinceNotice;
  Entry.LastFailureMs = Now;
  // Failure 1 shifts by 0 and gives 1000 ms, failure 3 gives 4000, failure 5 gives 16000; failure
  // 6 would give 32000 and is capped. Limiting the shift to 16 keeps a long series from
  // overflowing the 64-bit value.
  const int32_t Doublings = std::min(Entry.Failures - 1, 16);
  const uint32_t Delay = std::min<uint64_t>(uint64_t{FirstDelayMs} << Doublings, MaxDelayMs);
  if (Entry.Failures >= NoticeFrom && (!Entry.Noticed || Now - Entry.NoticeMs >= WindowMs))
  {
    LogFmt(lsNotice, "[VPN-Init] ", IPv4ToStr(PeerIPv4), ": ", Entry.SinceNotice,
           " failed channel authentications since the last such line; wrong passwords from this address "
           "are now answered after ",
           Delay / 1000, " s");
    Entry.Noticed = true;
    Entry.NoticeMs = Now;
    Entry.SinceNotice = 0;
  }
  return Delay;
}

void TAuthFailureTracker::Passed(uint32_t PeerIPv4)
{
  TLockGuard Guard(FLock);
  FEntries.erase(PeerIPv4);
}

int32_t TAuthFailureTracker::Failures(uint32_t PeerIPv4) const
{
  TLockGuard Guard(FLock);
  const auto Found = FEntries.find(PeerIPv4);
  if (Found == FEntries.end() || FClock.Milliseconds() - Found->second.LastFailureMs > WindowMs)
    return 0;
  return Found->second.Failures;
}

size_t TAuthFailureTracker::Size() const
{
  TLockGuard Guard(FLock);
  return FEntries.size();
}

} // namespace corvalin
