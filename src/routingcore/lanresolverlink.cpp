/*
 * Forwards the ARP calls to FARP and the IPv4 route calls to FRoutes with their arguments
 * unchanged, adding no checks, locking or state of its own.
 */
#include "routingcore/lanresolverlink.h"

#include "routingcore/arpresolver.h"
#include "routingcore/routeresolver.h"

namespace corvalin
{

void TLANResolverLink::AddARPInterface(const std::string& Name, uint32_t OwnAddress)
{
  FARP.AddInterface(Name, OwnAddress);
}

void TLANResolverLink::RemoveARPInterface(const std::string& Name)
{
  FARP.RemoveInterface(Name);
}

// The resolver's answer is returned as it is; the other calls here give the caller no result to
// check.
bool TLANResolverLink::SendARPRequest(const std::string& Name, uint32_t Address)
{
  return FARP.SendRequest(Name, Address);
}

void TLANResolverLink::ClearInterfaceRoutes(const std::string& Name)
{
  FRoutes.ClearInterfaceRoutes(Name);
}

void TLANResolverLink::AddRouteInterface(const std::string& Name)
{
  FRoutes.AddInterface(Name);
}

void TLANResolverLink::RemoveRouteInterface(const std::string& Name)
{
  FRoutes.RemoveInterface(Name);
}

void TLANResolverLink::AddRoute(const std::string& Name, uint32_t Address, uint32_t Mask, uint32_t Gateway)
{
  FRoutes.AddRoute(Name, Address, Mask, Gateway);
}

} // namespace corvalin
