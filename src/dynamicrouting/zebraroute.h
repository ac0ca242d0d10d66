// One route as the dynamic routing passes it around: between the zebra
// connections, the route tables, the kernel and the peers. A route is named
// by two keys cut from its leading fields: the prefix key (network, VLAN,
// prefix length, routing target) names a prefix of a route table, the route
// key (everything up to the gateway and the zero block) names one route.
// Records come zero-filled from a TZebraRoutePool and go back to it.
#pragma once

#include "foundation/dictionarykeys.h"
#include "foundation/ipaddress.h"
#include "foundation/memorycachemanager.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvalin
{

// VLANID of a route whose interface is no VLAN interface of the interface table.
inline constexpr uint16_t ZebraNoVLAN = 65535;
// Distributed of routes learned from a daemon or a peer.
inline constexpr uint8_t ZebraDistributed = 255;
// ViaTunnel of a route learned from a peer (it leads into tun0).
inline constexpr uint16_t ZebraViaTunnel = 65535;

struct TZebraRoute
{
  TIPv4orV6Address Network; // IPv4 as ::a.b.c.d
  uint16_t VLANID;
  uint16_t PrefixLength;
  int32_t TargetID;
  uint8_t RouteType;
  uint8_t Distributed; // 0 or 255
  uint16_t Distance;
  uint32_t Metric;
  TIPv4orV6Address Gateway; // zero when there is none
  uint8_t Zero[16];         // always zero; part of the route key
  uint32_t InterfaceIndex;
  uint16_t SAFI;
  uint8_t Family; // 2, 10, or 0 for a daemon route without next hops
  uint8_t ZebraFlags;
  uint16_t ViaTunnel;
};

static_assert(offsetof(TZebraRoute, RouteType) == sizeof(T192BitKey), "the prefix key is the first 24 bytes");
static_assert(offsetof(TZebraRoute, InterfaceIndex) == sizeof(T512BitKey),
              "the route key is the first 64 bytes");

T192BitKey ZebraPrefixKey(const TZebraRoute& Route);
T512BitKey ZebraRouteKey(const TZebraRoute& Route);
// Same prefix key.
bool SameZebraPrefix(const TZebraRoute& A, const TZebraRoute& B);

struct TZebraRouteKeyHash
{
  size_t operator()(const T512BitKey& Key) const { return T512BitKeyTraits::Hash(Key); }
};

bool IsIPv4ZebraRoute(const TZebraRoute& Route);
// "10.1.0.0/16" (network text, "/", prefix length).
std::string ZebraNetworkText(const TZebraRoute& Route);
// The IPv4 value (network order) held in the last four bytes of an address.
uint32_t ZebraIPv4Value(const TIPv4orV6Address& Address);
void SetZebraIPv4Value(TIPv4orV6Address& Address, uint32_t Value);

// The pool of route records, "ZebraRouteMemoryCache". Used by one thread.
class TZebraRoutePool : public TMemoryCacheManager
{
public:
  explicit TZebraRoutePool(uint32_t ItemsPerChunk = 1024);

  // A zero-filled record.
  TZebraRoute* NewRoute() { return static_cast<TZebraRoute*>(AllocZeroed()); }
  TZebraRoute* CopyRoute(const TZebraRoute& Route);
  void FreeRoute(TZebraRoute* Route) { Release(Route); }
  // Records taken and not yet given back.
  int64_t RoutesInUse() const { return FInUse; }

  void* Alloc() override;
  void* AllocZeroed() override;
  void Release(void* Block) override;

private:
  int64_t FInUse = 0;
};

} // namespace corvalin
