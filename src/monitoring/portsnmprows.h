// The SNMP rows of an Ethernet port of the appliance: its ifTable/ifXTable
// row (the LAN port eth0 is ifIndex 1, the hub's WAN port eth1 ifIndex 2),
// its row of the private interface table and its address in ipAddrTable.
// The agent's refresh reads the port's facts from the kernel (traffic
// counters, link state, address, MAC), so the port settings need not know
// the agent.
#pragma once

#include "foundation/ipaddress.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvalin
{

class TCorvalinSNMPInterface;
class TCustomTrafficCounter;
class TCorvalinSNMPServer;
class TvpnRouterInterfaceInformation;

struct TPortCounters
{
  uint64_t InBytes = 0;
  uint64_t OutBytes = 0;
  uint64_t InPackets = 0;
  uint64_t OutPackets = 0;
  uint64_t OutDropped = 0;
};

// What the rows read of a port; the system's by default, a test's fakes.
struct TPortFacts
{
  std::function<bool(const std::string& Name, TPortCounters& Counters)> ReadCounters;
  // Whether the kernel reports the link as up.
  std::function<bool(const std::string& Name)> LinkUp;
  // IPv4 address and mask, network order; false when it has none.
  std::function<bool(const std::string& Name, uint32_t& Address, uint32_t& Mask)> ReadAddress;
  std::function<bool(const std::string& Name, TMACAddress& MAC)> ReadMAC;

  // SysClassNet: where the kernel shows its interfaces ("/sys/class/net").
  static TPortFacts System(std::string SysClassNet = "/sys/class/net");
  // The same, with the counters of the port's traffic counter of the
  // configuration tree (since its last reset) instead of the kernel's own.
  static TPortFacts WithCounter(TPortFacts Facts, const TCustomTrafficCounter& Counter);
};

class TPortSNMPRows
{
public:
  // PortActive: whether the port's settings have it up (the hub's WAN port);
  // none: the kernel's link state decides (the LAN port).
  TPortSNMPRows(TCorvalinSNMPServer& Agent, int32_t IfIndex, std::string InterfaceName,
                std::string Description, TPortFacts Facts, std::function<bool()> PortActive = nullptr);
  ~TPortSNMPRows();
  TPortSNMPRows(const TPortSNMPRows&) = delete;
  TPortSNMPRows& operator=(const TPortSNMPRows&) = delete;

  // What the agent's refresh calls.
  void Update();

private:
  TCorvalinSNMPServer& FAgent;
  const std::string FInterfaceName;
  TPortFacts FFacts;
  std::function<bool()> FPortActive;
  std::unique_ptr<TvpnRouterInterfaceInformation> FPrivateRow;
  std::unique_ptr<TCorvalinSNMPInterface> FInterface;
  uint32_t FPublishedAddress = 0;
  bool FHaveMAC = false;
};

} // namespace corvalin
