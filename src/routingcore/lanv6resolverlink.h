// The LAN settings' resolver calls with the IPv6 ones reaching the LAN's
// IPv6 route resolver; the IPv4 ones go where TLANResolverLink sends them.
#pragma once

#include "routingcore/lanresolverlink.h"
#include "routingcore/v6routeresolver.h"

namespace corvalin
{

class TLANV6ResolverLink : public TLANResolverLink
{
public:
  TLANV6ResolverLink(TARPResolver& ARP, TRouteResolverThread& Routes, TV6RouteResolver& V6)
      : TLANResolverLink(ARP, Routes), FV6(V6)
  {
  }

  void AddV6Interface(uint16_t VLANId, const TIPv4orV6Address& Address, const TMACAddress& MAC) override
  {
    FV6.AddInterface(VLANId, Address, MAC);
  }
  void AddV6Route(uint16_t VLANId, const TIPv4orV6Address& Prefix, const TIPv4orV6Address& Mask,
                  const TIPv4orV6Address& Gateway, bool Announce) override
  {
    FV6.AddRoute(VLANId, Prefix, Mask, Gateway, Announce);
  }
  // The settings open a new route set, queue it, then close it.
  void MarkV6RoutesChanged() override { FV6.MarkRoutesChanged(); }
  void MarkV6Changed() override { FV6.MarkChanged(); }

private:
  TV6RouteResolver& FV6;
};

} // namespace corvalin
