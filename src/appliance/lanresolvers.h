// What the LAN and WAN settings need of the routing core's resolvers: the ARP
// resolver (raw ARP handles per interface, gratuitous ARP), the route
// resolver thread (IPv4 interfaces and routes) and the LAN's IPv6 route
// resolver. The routing core implements it and provides it as a service;
// until it does, the settings apply the system state without telling it.
#pragma once

#include "foundation/ipaddress.h"

#include <cstdint>
#include <string>

namespace corvalin
{

class TLANResolvers
{
public:
  virtual ~TLANResolvers() = default;

  // ARP resolver.
  // OwnAddress: the router's IPv4 address on Name (network order, 0 for
  // none); a VLAN without its device sends its requests tagged from it.
  virtual void AddARPInterface(const std::string& Name, uint32_t OwnAddress) = 0;
  virtual void RemoveARPInterface(const std::string& Name) = 0;
  // False when no frame went out (no ARP handle on Name).
  virtual bool SendARPRequest(const std::string& Name, uint32_t Address) = 0;

  // Route resolver thread; IPv4 values in network order, 0 for none.
  virtual void ClearInterfaceRoutes(const std::string& Name) = 0;
  virtual void AddRouteInterface(const std::string& Name) = 0;
  virtual void RemoveRouteInterface(const std::string& Name) = 0;
  virtual void AddRoute(const std::string& Name, uint32_t Address, uint32_t Mask, uint32_t Gateway) = 0;

  // The LAN's IPv6 route resolver.
  virtual void AddV6Interface(uint16_t VLANId, const TIPv4orV6Address& Address, const TMACAddress& MAC) = 0;
  virtual void AddV6Route(uint16_t VLANId, const TIPv4orV6Address& Prefix, const TIPv4orV6Address& Mask,
                          const TIPv4orV6Address& Gateway, bool Announce) = 0;
  virtual void MarkV6RoutesChanged() = 0;
  virtual void MarkV6Changed() = 0;
};

// The IPv4 value (network order) of an address held as ::a.b.c.d.
inline uint32_t IPv4Value(const TIPv4orV6Address& Address)
{
  uint32_t Value;
  __builtin_memcpy(&Value, Address.Bytes + 12, 4);
  return Value;
}

} // namespace corvalin
