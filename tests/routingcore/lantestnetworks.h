// LAN network records and a do-nothing services NAT for the tests of the
// routing core's LAN side.
#pragma once

#include "routingcore/lannetworks.h"

namespace corvalin::test
{

inline constexpr int32_t TestLANTarget = 1;
inline constexpr int32_t TestServicesTarget = 3;

inline TLANNetworkEntry LANNet(uint8_t Kind, const char* Address, const char* Network, const char* Mask,
                               const char* Broadcast = "0.0.0.0", uint16_t VLAN = 0, bool NetworkOnly = false)
{
  TLANNetworkEntry e;
  e.Kind = Kind;
  StrToAddress(Address, e.Address);
  StrToAddress(Network, e.Network);
  StrToAddress(Mask, e.Mask);
  StrToAddress(Broadcast, e.Broadcast);
  e.VLANID = VLAN;
  e.NetworkOnly = NetworkOnly;
  return e;
}

class TNoServicesNATRules : public TServicesNATRules
{
public:
  void AddSourceRule(uint32_t, uint32_t) override {}
  void RemoveSourceRule(uint32_t, uint32_t) override {}
  void AddForwardingRule(const TServicesForwardingRule&, uint32_t) override {}
  void RemoveForwardingRule(const TServicesForwardingRule&, uint32_t) override {}
};

} // namespace corvalin::test
