// The LAN and WAN settings reach the routing core's ARP and route resolvers
// through the appliance's resolver interface. IPv6 next hops have no
// resolver yet: those calls change nothing.
#pragma once

#include "appliance/lanresolvers.h"

namespace corvalin
{

class TARPResolver;
class TRouteResolverThread;

class TLANResolverLink : public TLANResolvers
{
public:
  TLANResolverLink(TARPResolver& ARP, TRouteResolverThread& Routes) : FARP(ARP), FRoutes(Routes) {}

  void AddARPInterface(const std::string& Name, uint32_t OwnAddress) override;
  void RemoveARPInterface(const std::string& Name) override;
  bool SendARPRequest(const std::string& Name, uint32_t Address) override;
  void ClearInterfaceRoutes(const std::string& Name) override;
  void AddRouteInterface(const std::string& Name) override;
  void RemoveRouteInterface(const std::string& Name) override;
  void AddRoute(const std::string& Name, uint32_t Address, uint32_t Mask, uint32_t Gateway) override;
  void AddV6Interface(uint16_t, const TIPv4orV6Address&, const TMACAddress&) override {}
  void AddV6Route(uint16_t, const TIPv4orV6Address&, const TIPv4orV6Address&, const TIPv4orV6Address&,
                  bool) override
  {
  }
  void MarkV6RoutesChanged() override {}
  void MarkV6Changed() override {}

private:
  TARPResolver& FARP;
  TRouteResolverThread& FRoutes;
};

} // namespace corvalin
