// One interface of MIB-II: its ifTable row (1.3.6.1.2.1.2.2.1.c.ifIndex) and
// the companion ifXTable row (1.3.6.1.2.1.31.1.1.1.c.ifIndex). The LAN port
// is ifIndex 1 (eth0), the hub's WAN port 2 (eth1), a tunnel its SNMPID + 999
// (tun0 for SNMPID 1). The owner sets the values from its own thread; they
// reach the registry at the agent's next refresh. The 64-bit counters feed
// the low 32 bits of the ifTable column and all of the ifXTable one.
#pragma once

#include "foundation/ipaddress.h"
#include "monitoring/snmpmibgroup.h"

#include <memory>
#include <string>

namespace corvalin
{

// ifName of an ifIndex: "eth" + (n - 1) up to 9, "mod" + (n - 10) up to 99,
// the number itself up to 999, "tun" + (n - 1000) from 1000 on.
std::string SNMPInterfaceName(int32_t IfIndex);
// The six bytes of a MAC address as ifPhysAddress takes them.
std::string MACAddressToOctetString(const TMACAddress& MAC);

class TCorvalinSNMPXInterface : public TCorvalinSNMPMIBGroup
{
public:
  TCorvalinSNMPXInterface(TCorvalinSNMPServer& Agent, int32_t IfIndex);
  ~TCorvalinSNMPXInterface() override;
};

class TCorvalinSNMPInterface : public TCorvalinSNMPGroup
{
public:
  // The row's columns are published at once. It joins the agent's
  // refreshes only with JoinAgent, once its owner has set its update
  // callback; a row that never joins is refreshed and published by its owner.
  TCorvalinSNMPInterface(TCorvalinSNMPServer& Agent, int32_t IfIndex);
  ~TCorvalinSNMPInterface() override;

  int32_t IfIndex() const { return static_cast<int32_t>(Instance()); }

  void SetIfDescr(const std::string& Text);
  void SetIfPhysAddress(const std::string& Bytes);
  // 1 up, 2 down.
  void SetAdminStatus(int32_t Status);
  // 1 up, 2 down. A change (only a change) stamps ifLastChange with the
  // agent's uptime.
  void SetOperStatus(int32_t Status);
  // The status with the uptime of its last change, as an owner that knows
  // when the change happened gives them.
  void SetOperStatus(int32_t Status, uint32_t LastChangeTicks);
  void SetInOctets(uint64_t Value);
  void SetInUcastPkts(uint64_t Value);
  void SetOutOctets(uint64_t Value);
  void SetOutUcastPkts(uint64_t Value);
  void SetOutDiscards(uint32_t Value);

  void JoinAgent() { Join(); }
  bool Publish() override;
  TCorvalinSNMPXInterface& XInterface() { return *FXInterface; }

private:
  void SetLastChange(uint32_t Ticks);

  std::unique_ptr<TCorvalinSNMPXInterface> FXInterface;
};

} // namespace corvalin
