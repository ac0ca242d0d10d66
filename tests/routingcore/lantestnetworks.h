// LAN network records and a do-nothing services NAT for the tests of the
// routing core's LAN side.
#pragma once

#include "routingcore/arpresolver.h"
#include "routingcore/lannetworks.h"
#include "routingcore/routeresolver.h"
#include "tests/routingcore/fakearpsystem.h"

#include <atomic>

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

// The untagged LAN 192.168.1.0/24 on eth0 with the router at 192.168.1.1
// and a host at 192.168.1.5 (MAC ending 05) in the kernel's neighbour table.
struct TTestLAN
{
  TTestLAN()
  {
    ARP.AddInterface("eth0");
    Resolver.AddInterface("eth0");
    Resolver.AddRoute("eth0", IPv4Of("192.168.1.0"), IPv4Of("255.255.255.0"), 0);
    System.Kernel[IPv4Of("192.168.1.5")] = MACOf(0x05);
    Networks.OnLANNetworkAdded(
        LANNet(lkMainIPv4, "192.168.1.1", "192.168.1.0", "255.255.255.0", "192.168.1.255"));
  }

  TFakeARPSystem System;
  TARPResolver ARP{System};
  std::atomic<uint32_t> Tick{1000};
  TRouteResolverThread Resolver{ARP, &Tick};
  TNoServicesNATRules Rules;
  TLANNetworks Networks{TestLANTarget, TestServicesTarget, Resolver, Rules};
};

} // namespace corvalin::test
