// The appliance's SNMP agent: the engine with the groups the product
// publishes. Groups (MIB-II scalar groups, interface rows, the serving of the
// tunnel rows) enter its group list; before a request the agent refreshes
// them, at most once a second: every group's update callback, sysUpTime,
// ifNumber, then every group's changed values. Within that second requests
// are answered from the registry as it is.
//
// Lock order: the group list's lock, then whatever the update callbacks take
// (the tunnel table's lock, a tunnel's channel list), then the agent lock.
// Nothing takes the group list's lock while holding the agent lock.
#pragma once

#include "foundation/fixedcriticalsection.h"
#include "monitoring/snmpserverthread.h"

#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TCorvalinSNMPGroup;
class TCorvalinSNMPIPAddrTable;
class TCorvalinKernelStats;
class TCorvalinSNMPStats;

// The private enterprise tree: 1.3.6.1.4.1.32473.
inline constexpr uint32_t CorvalinEnterpriseNumber = 32473;
TSNMPOID CorvalinEnterpriseOID();

// The row-count scalars of the three private tables (.4.1.0, .5.1.0, .6.1.0).
enum TPrivateTable
{
  ptInterfaces = 4,
  ptTunnels = 5,
  ptChannels = 6,
};

class TCorvalinSNMPServer : public TSNMPServerThread
{
public:
  static constexpr int64_t RefreshIntervalMs = 1000;

  // KernelCountersPath: the kernel's ip, icmp, tcp and udp counters
  // ("/proc/net/snmp").
  TCorvalinSNMPServer(uint32_t BindAddress, uint16_t Port, uint16_t TrapPort, std::string Community,
                      const TClockSource& Clock = TClockSource::Real(),
                      std::string KernelCountersPath = "/proc/net/snmp");
  ~TCorvalinSNMPServer() override;

  // -1 for a group already listed, else the new group count. Refreshes.
  int32_t AddGroup(TCorvalinSNMPGroup& Group);
  bool RemoveGroup(TCorvalinSNMPGroup& Group);
  int32_t GroupCount() const;
  // ifNumber: the interface rows that exist.
  int32_t InterfaceCount() const { return FInterfaceCount.load(std::memory_order_acquire); }
  void ChangeInterfaceCount(int32_t Delta);
  // The private tables' row counts, published at once.
  void ChangePrivateRowCount(TPrivateTable Table, int32_t Delta);
  int32_t PrivateRowCount(TPrivateTable Table) const;

  // The IPv6-MIB scalars, once.
  void RegisterStaticObjects();
  // A new address for the next bind; the next request refreshes everything.
  void SetListenAddress(uint32_t BindAddress, uint16_t Port, uint16_t TrapPort);
  // The next tunnel SNMP identifier (the process-wide counter).
  static uint32_t NextSNMPID();

  TCorvalinSNMPIPAddrTable& IPAddrTable() { return *FIPAddrTable; }
  // Refreshes now, whatever the time since the last one (tests, bench).
  bool RefreshNow();

protected:
  void RegisterBaseValues() override;
  bool Refresh() override;

private:
  bool RefreshGroups();

  mutable TFixedCriticalSection FGroupLock;
  std::vector<TCorvalinSNMPGroup*> FGroups;
  const TSNMPOID FInterfacesPrefix;
  std::atomic<int32_t> FInterfaceCount{0};
  std::atomic<int32_t> FPrivateRowCounts[3] = {};
  std::atomic<bool> FRefreshedOnce{false};
  std::atomic<int64_t> FLastRefreshMs{0};
  bool FStaticObjectsRegistered = false;
  std::unique_ptr<TCorvalinSNMPIPAddrTable> FIPAddrTable;
  std::vector<std::unique_ptr<TCorvalinSNMPGroup>> FMIB2Groups;
};

} // namespace corvalin
