/*
 * Counts the live flows of each IP address and refuses new ones past the limits. GetHostStats
 * finds or creates a record and counts a flow; ReleaseHostFlow takes one off and lists the record
 * as idle at zero, and ExpireIdleHosts later frees it. A record stays in the dictionary for its
 * whole life but in the idle list only while it has no flows; otherwise expiry could free a record
 * that a live flow still points at. The WAN optimiser methods keep a separate count and a credit
 * budget in the same record.
 */
#include "routingcore/hoststatistics.h"

#include "config/deviceidentity.h"
#include "foundation/log.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace corvalin
{

namespace
{

constexpr uint32_t ReportPoints[] = {500, 1000, 2000, 2500, 5000, 10000, 15000, 20000, 25000, 30000};

const char* RoleWord(THostRole Role)
{
  return Role == hrSource ? "Source" : "Destination";
}

T128BitKey KeyOf(const TIPv4orV6Address& Address)
{
  T128BitKey Key;
  std::memcpy(Key.Bytes, Address.Bytes, sizeof(Key.Bytes));
  return Key;
}

bool IsReportPoint(uint32_t Count)
{
  for (uint32_t Point : ReportPoints)
    if (Point == Count)
      return true;
  return false;
}

} // namespace

uint32_t HostTableCapacityOfMemory()
{
  // A reported size of zero or less counts as 1 MiB, so the table has room for at least 256 hosts;
  // 4096 MiB gives 1048576.
  return 256u * static_cast<uint32_t>(std::max(MemorySizes().TotalMiB, 1));
}

THostStatistics::THostStatistics(uint32_t Capacity, uint32_t NowTick, const IRouterOwnAddresses* OwnAddresses)
    : FRecords(sizeof(THostStats), 100), FOwnAddresses(OwnAddresses), FCapacity(Capacity),
      FWarningTick(NowTick)
{
  FRecords.SetName("HostStatsMemoryCache");
}

// The records' blocks go with the pool, after the tables that point at them.
THostStatistics::~THostStatistics() = default;

THostStats* THostStatistics::Find(const TIPv4orV6Address& Address) const
{
  void* Value = nullptr;
  return FHosts.TryGetValue(KeyOf(Address), Value) ? static_cast<THostStats*>(Value) : nullptr;
}

THostStats* THostStatistics::GetHostStats(const TIPv4orV6Address& Address, uint32_t, THostRole Role,
                                          bool IPv6, uint32_t NowTick)
{
  try
  {
    if (THostStats* Host = Find(Address))
    {
      Host->LastActivityTick = NowTick;
      // Must leave the idle list before the flow is counted, or ExpireIdleHosts could free it in
      // use.
      if (Host->Flows == 0)
        FIdleHosts.Remove(Host);
      if (Host->Flows < UnblockBelow && Host->Blocked)
      {
        Host->Blocked = false;
        LogFmt(lsNotice, RoleWord(Role), " host ", AddressToStr(Address), " now has less than ", UnblockBelow,
               " traffic flows. No longer blocking this IP.");
      }
      // The call that finds 50000 flows sets the block and still returns the record; later calls
      // at the limit return null. At 49500 the host is still blocked, and at 48999 the test above
      // lifts the block.
      if (Host->Flows >= FlowLimit)
      {
        if (Host->Blocked)
          return nullptr;
        if (!FOwnAddresses || !FOwnAddresses->IsRouterOwnAddress(Address, IPv6))
        {
          if (Role == hrSource)
            LogFmt(lsAlert, "Source host ", AddressToStr(Address),
                   " reached maximum traffic flow limit, further connections from this IP are blocked. This "
                   "host might be under a DoS attack!");
          else
            LogFmt(
                lsAlert, "Destination host ", AddressToStr(Address),
                " reached maximum traffic flow limit, further connections to this IP are blocked. This host "
                "might be under a DoS attack!");
          Host->Blocked = true;
        }
      }
      // A blocked host is returned without counting the flow, so the caller must check Blocked and
      // must not release a flow for it.
      if (!Host->Blocked)
      {
        ++Host->Flows;
        if (IsReportPoint(Host->Flows))
          LogFmt(lsInformational, RoleWord(Role), " host ", AddressToStr(Address),
                 ": Number of active flows has risen to ", Host->Flows);
      }
      return Host;
    }
    const uint32_t Count = FHosts.Count();
    WarnAboutTable(Count, Role, NowTick);
    if (Count >= FCapacity)
      return nullptr;
    auto* Host = static_cast<THostStats*>(FRecords.Alloc());
    // The pool hands out untyped memory and no constructor runs, so a field added to THostStats
    // has to be set here as well.
    Host->Address = Address;
    Host->Flows = 1;
    Host->WANOptimizedFlows = 0;
    Host->Credits = static_cast<uint32_t>(FCreditLimit > 0 ? FCreditLimit : 0);
    Host->LastRefillTick = NowTick;
    Host->LastActivityTick = NowTick;
    Host->Blocked = false;
    try
    {
      FHosts.Add(KeyOf(Address), Host);
    }
    catch (...)
    {
      // The record is not in the dictionary yet, so nothing else could return it to the pool.
      FRecords.Release(Host);
      throw;
    }
    return Host;
  }
  catch (const std::exception& E)
  {
    LogInternalException("FEC324234CA127B1", E);
    return nullptr;
  }
}

// The interval restarts even if no threshold is met, so a later crossing waits for the next check.
// With a capacity of 1000 the steps are 250, 500 and 750, and 999 counts as full because the
// caller is about to add one more.
void THostStatistics::WarnAboutTable(uint32_t Count, THostRole Role, uint32_t NowTick)
{
  if (NowTick - FWarningTick < WarningIntervalTicks)
    return;
  FWarningTick = NowTick;
  const uint32_t M = FCapacity;
  if (Count + 1 >= M)
    LogFmt(lsAlert, "DDoS Attack! All of the ", M, " ", RoleWord(Role),
           " host IP addresses are in use. Flows for new hosts are now dropped! ACT NOW!");
  else if (Count >= M / 2 + M / 4)
    LogFmt(lsAlert, Count, " out of ", M, " ", RoleWord(Role),
           " host IP addresses are in use. This most likely is a DDoS attack! ACT NOW!");
  else if (Count >= M / 2)
    LogFmt(lsWarning, Count, " out of ", M, " ", RoleWord(Role),
           " host IP addresses are in use. This might be a DDoS attack!");
  else if (Count >= M / 4)
    LogFmt(lsNotice, Count, " out of ", M, " ", RoleWord(Role),
           " host IP addresses are in use. That is an unusual high number.");
}

void THostStatistics::ReleaseHostFlow(THostStats* Host, uint32_t NowTick)
{
  if (Host == nullptr)
    return;
  if (Host->Flows > 0)
  {
    if (--Host->Flows > 0)
      return;
    // Expiry counts from the end of the last flow, not from its start.
    Host->LastActivityTick = NowTick;
    FIdleHosts.Add(Host, Host);
    return;
  }
  // Touches an idle record already listed, so it counts as released now.
  if (!FIdleHosts.Contains(Host))
    FIdleHosts.Add(Host, Host);
}

void THostStatistics::FreeRecord(THostStats* Host)
{
  // The key is read from the record, so this comes before the release.
  FHosts.Remove(KeyOf(Host->Address));
  FRecords.Release(Host);
}

int32_t THostStatistics::ExpireIdleHosts(uint32_t NowTick)
{
  int32_t Freed = 0;
  try
  {
    for (;;)
    {
      auto* Host = static_cast<THostStats*>(FIdleHosts.GetOldestValue());
      // Stopping at the first young record relies on the list being in release order. The signed
      // difference survives a tick wrap; a record last active at 1000 goes from tick 1601 on.
      if (Host == nullptr || int32_t(NowTick - (Host->LastActivityTick + IdleLifetimeTicks)) <= 0)
        break;
      FIdleHosts.RemoveOldest();
      FreeRecord(Host);
      ++Freed;
      // At least 51 expired records go per call, more when many wait: of 1000 expired ones, 91 are
      // freed.
      if (Freed >= 51 && Freed > FIdleHosts.Count() / 10)
        break;
    }
  }
  catch (const std::exception& E)
  {
    LogInternalException("232372238129FFFA", E);
  }
  return Freed;
}

bool THostStatistics::AdmitWANOptimizedFlow(THostStats& Host, uint32_t NowTick)
{
  // Credits return only once used up, and at most once per tick, so a drained host gets 100
  // admissions per tick at best.
  if (Host.Credits == 0 && NowTick != Host.LastRefillTick)
  {
    Host.Credits = RefillCredits;
    Host.LastRefillTick = NowTick;
  }
  if (FCreditLimit <= 0 || Host.WANOptimizedFlows >= static_cast<uint32_t>(FCreditLimit) || Host.Credits == 0)
    return false;
  ++Host.WANOptimizedFlows;
  --Host.Credits;
  return true;
}

void THostStatistics::ForceWANOptimizedFlow(THostStats& Host)
{
  ++Host.WANOptimizedFlows;
  // The count may pass the limit here, but the unsigned credits must not drop below zero and wrap.
  if (Host.Credits > 0)
    --Host.Credits;
}

void THostStatistics::ReleaseWANOptimizedFlow(THostStats& Host)
{
  if (Host.WANOptimizedFlows > 0)
    --Host.WANOptimizedFlows;
}

} // namespace corvalin
