/*
 * Keeps a list of SNMP groups and sets their values in the registry from which the base class
 * answers requests. A refresh holds the group lock while it updates the groups, sets the uptimes
 * and the interface count, and then lets the groups publish, last one first. The listed pointers
 * are borrowed, so a group has to leave the list before it is freed. The MIB-II groups in
 * FMIB2Groups are owned here as well.
 */
#include "monitoring/corvalinsnmpserver.h"

#include "foundation/snmpidcounter.h"
#include "monitoring/mib2groups.h"
#include "monitoring/snmpinterface.h"
#include "monitoring/snmpipaddrtable.h"

#include <algorithm>

namespace corvalin
{

TSNMPOID CorvalinEnterpriseOID()
{
  return MakeSNMPOID({1, 3, 6, 1, 4, 1, CorvalinEnterpriseNumber});
}

namespace
{

TSNMPOID PrivateTablePrefix(TPrivateTable Table)
{
  // For ptTunnels this is 1.3.6.1.4.1.32473.1.5, and its row count is set at 1.0 below that.
  return MakeSNMPOID({1, 3, 6, 1, 4, 1, CorvalinEnterpriseNumber, 1, static_cast<uint32_t>(Table)});
}

} // namespace

TCorvalinSNMPServer::TCorvalinSNMPServer(uint32_t BindAddress, uint16_t Port, uint16_t TrapPort,
                                         std::string Community, const TClockSource& Clock,
                                         std::string KernelCountersPath)
    : TSNMPServerThread(BindAddress, Port, TrapPort, std::move(Community), Clock), FGroupLock(this),
      FInterfacesPrefix(MakeSNMPOID({1, 3, 6, 1, 2, 1, 2})),
      FIPAddrTable(std::make_unique<TCorvalinSNMPIPAddrTable>(*this))
{
  SetRefreshBeforeRequest(true);
  FMIB2Groups.push_back(std::make_unique<TCorvalinTCPStats>(*this, KernelCountersPath));
  FMIB2Groups.push_back(std::make_unique<TCorvalinIPStats>(*this, KernelCountersPath));
  FMIB2Groups.push_back(std::make_unique<TCorvalinICMPStats>(*this, KernelCountersPath));
  FMIB2Groups.push_back(std::make_unique<TCorvalinUDPStats>(*this, KernelCountersPath));
  FMIB2Groups.push_back(std::make_unique<TCorvalinSNMPStats>(*this));
}

TCorvalinSNMPServer::~TCorvalinSNMPServer()
{
  // The thread has to stop before anything is freed, because a refresh calls the groups through
  // raw pointers.
  StopThread();
  // Popping frees the groups last to first, an order the vector's own destructor does not promise,
  // while this object's other members still exist.
  while (!FMIB2Groups.empty())
    FMIB2Groups.pop_back();
  FIPAddrTable.reset();
}

int32_t TCorvalinSNMPServer::AddGroup(TCorvalinSNMPGroup& Group)
{
  // Refresh takes the same lock again below, so it must be one that its holder can re-enter.
  TLockGuard Guard(FGroupLock);
  if (std::find(FGroups.begin(), FGroups.end(), &Group) != FGroups.end())
    return -1;
  FGroups.push_back(&Group);
  // Counted before the refresh, since an update may add or free groups and change the size.
  const auto Count = static_cast<int32_t>(FGroups.size());
  // Inside the refresh interval this returns true without calling the new group, whose Publish
  // then waits for a later refresh.
  if (Refresh())
    SortIfDirty(false);
  return Count;
}

bool TCorvalinSNMPServer::RemoveGroup(TCorvalinSNMPGroup& Group)
{
  TLockGuard Guard(FGroupLock);
  const auto Found = std::find(FGroups.begin(), FGroups.end(), &Group);
  if (Found == FGroups.end())
    return false;
  FGroups.erase(Found);
  return true;
}

int32_t TCorvalinSNMPServer::GroupCount() const
{
  TLockGuard Guard(FGroupLock);
  return static_cast<int32_t>(FGroups.size());
}

void TCorvalinSNMPServer::ChangeInterfaceCount(int32_t Delta)
{
  const int32_t Count = FInterfaceCount.fetch_add(Delta, std::memory_order_acq_rel) + Delta;
  SetIntegerValue(FInterfacesPrefix, 1, 0, Count);
}

void TCorvalinSNMPServer::ChangePrivateRowCount(TPrivateTable Table, int32_t Delta)
{
  // Table values start at 4, so ptChannels (6) uses slot 2. fetch_add returns the old count, hence
  // the second Delta.
  const int32_t Count =
      FPrivateRowCounts[Table - ptInterfaces].fetch_add(Delta, std::memory_order_acq_rel) + Delta;
  SetIntegerValue(PrivateTablePrefix(Table), 1, 0, Count);
}

int32_t TCorvalinSNMPServer::PrivateRowCount(TPrivateTable Table) const
{
  return FPrivateRowCounts[Table - ptInterfaces].load(std::memory_order_acquire);
}

void TCorvalinSNMPServer::RegisterStaticObjects()
{
  TLockGuard Guard(AgentLock());
  if (FStaticObjectsRegistered)
    return;
  FStaticObjectsRegistered = true;
  const TSNMPOID IPv6 = MakeSNMPOID({1, 3, 6, 1, 2, 1, 55, 1});
  SetIntegerValue(IPv6, 1, 0, 2);  // ipv6Forwarding: not forwarding
  SetIntegerValue(IPv6, 2, 0, 64); // ipv6DefaultHopLimit
  SetValue(IPv6, 3, 0, stGauge32, 0);
}

void TCorvalinSNMPServer::SetListenAddress(uint32_t BindAddress, uint16_t Port, uint16_t TrapPort)
{
  FRefreshedOnce.store(false, std::memory_order_release);
  SetBinding(BindAddress, Port, TrapPort);
}

uint32_t TCorvalinSNMPServer::NextSNMPID()
{
  return corvalin::NextSNMPID();
}

void TCorvalinSNMPServer::RegisterBaseValues()
{
  RegisterSystemGroup();
  SetIntegerValue(FInterfacesPrefix, 1, 0, InterfaceCount());
}

bool TCorvalinSNMPServer::Refresh()
{
  TLockGuard Guard(FGroupLock);
  const int64_t Now = Clock().Milliseconds();
  // With the last refresh at 5000 ms, a call at 5999 returns here and one at 6000 refreshes. The
  // flag covers the start, when the stored time of 0 could pass for a recent refresh.
  if (FRefreshedOnce.load(std::memory_order_acquire) &&
      Now - FLastRefreshMs.load(std::memory_order_acquire) < RefreshIntervalMs)
    return true;
  // Stored before the groups run: an update that adds a group comes back here through AddGroup and
  // should meet the interval test instead of starting another round.
  FLastRefreshMs.store(Now, std::memory_order_release);
  FRefreshedOnce.store(true, std::memory_order_release);
  return RefreshGroups();
}

bool TCorvalinSNMPServer::RefreshNow()
{
  TLockGuard Guard(FGroupLock);
  FLastRefreshMs.store(Clock().Milliseconds(), std::memory_order_release);
  FRefreshedOnce.store(true, std::memory_order_release);
  const bool Result = RefreshGroups();
  // Refresh leaves sorting to its caller, so this direct route does it itself, as AddGroup does.
  SortIfDirty(false);
  return Result;
}

bool TCorvalinSNMPServer::RefreshGroups()
{
  // By position: an update may make or free groups on this thread.
  for (size_t I = 0; I < FGroups.size(); ++I)
    FGroups[I]->Update();
  SetSysUpTime(UptimeTicks());
  // The router's own uptime in the private tree, hundredths of a second.
  SetTimeTicksValue(MakeSNMPOID({1, 3, 6, 1, 4, 1, CorvalinEnterpriseNumber, 1, 1}), 6, 0,
                    static_cast<uint32_t>(GetSystemUptime() * 100));
  if (!SetIntegerValue(FInterfacesPrefix, 1, 0, InterfaceCount()))
    return false;
  // The first failure ends the round, and groups nearer the front are not published in it.
  // Iterators are used here, so Publish must not add or remove groups.
  for (auto It = FGroups.rbegin(); It != FGroups.rend(); ++It)
    if (!(*It)->Publish())
      return false;
  return true;
}

} // namespace corvalin
