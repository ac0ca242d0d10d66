// The ipAddrTable (1.3.6.1.2.1.4.20.1.c.a.b.c.d) with the related
// ipAddressTable and ipAddressPrefixTable values of each address. The owners
// of addresses (LAN, hub WAN port) set and remove them; an address set again
// only changes its mask.
#pragma once

#include <cstdint>
#include <map>

namespace corvalin
{

class TCorvalinSNMPServer;
class TCorvalinSNMPInterface;

class TCorvalinSNMPIPAddrTable
{
public:
  explicit TCorvalinSNMPIPAddrTable(TCorvalinSNMPServer& Agent) : FAgent(Agent) {}
  ~TCorvalinSNMPIPAddrTable();
  TCorvalinSNMPIPAddrTable(const TCorvalinSNMPIPAddrTable&) = delete;
  TCorvalinSNMPIPAddrTable& operator=(const TCorvalinSNMPIPAddrTable&) = delete;

  // Address and Mask: IPv4, network order. Row: the interface, or none
  // (ifIndex 0).
  void SetAddress(uint32_t Address, uint32_t Mask, const TCorvalinSNMPInterface* Row);
  void SetAddress(uint32_t Address, uint32_t Mask, int32_t IfIndex);
  void RemoveAddress(uint32_t Address);
  bool HasAddress(uint32_t Address) const;
  int32_t Count() const;

private:
  struct TEntry
  {
    uint32_t Mask;
    int32_t IfIndex;
  };
  void Publish(uint32_t Address, const TEntry& Entry);
  void Unpublish(uint32_t Address);

  TCorvalinSNMPServer& FAgent;
  // Under the agent lock.
  std::map<uint32_t, TEntry> FEntries;
};

} // namespace corvalin
