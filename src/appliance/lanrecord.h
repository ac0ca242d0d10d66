// The record of "LAN SharedList": one LAN address, alias or route, as the LAN
// settings, the VPN client settings and dynamic routing publish it and the
// routing core and dynamic routing read it. Types only; every reader uses
// this layout, whose offsets are fixed (a published item is 96 bytes, the
// record its first 86). Items come zero-filled: fields a kind does not set
// stay zero. IPv4 addresses are held as ::a.b.c.d.
#pragma once

#include "foundation/ipaddress.h"

#include <cstddef>
#include <cstdint>

namespace corvalin
{

inline constexpr const char* LANSharedListName = "LAN SharedList";
inline constexpr uint32_t LANSharedListItemSize = 96;
inline constexpr uint32_t LANSharedListPoolSize = 512;

enum TLANRecordKind : uint8_t
{
  lrMainAddress = 0,     // the LAN's main IPv4 address
  lrMainAddressV6 = 1,   // an IPv6 main address (the LAN settings never hold one)
  lrZeroconfAddress = 2, // the main address while the LAN has no configured address
  lrIPv4Alias = 3,
  lrIPv6Alias = 4,
  lrIPv4Route = 5,
  lrIPv6Route = 6,
  lrVPNClient = 7, // published by the VPN client settings
};

struct TLANRecord
{
  uint8_t Kind;                 // TLANRecordKind
  TIPv4orV6Address Address;     // main address or alias; zero for routes
  TIPv4orV6Address Network;     // network address
  TIPv4orV6Address Mask;        // netmask
  TIPv4orV6Address LastAddress; // last address of the network (main address, aliases)
  TIPv4orV6Address Gateway;     // see the publishers; zero for none
  uint16_t VLANId;              // 0 = untagged
  uint8_t DynamicRouting;       // Boolean; false whenever NetworkAddress is true
  uint8_t NetworkAddress;       // Boolean: the IPv4 address of kind 0 or 3 equals its network
};

static_assert(offsetof(TLANRecord, Kind) == 0);
static_assert(offsetof(TLANRecord, Address) == 1);
static_assert(offsetof(TLANRecord, Network) == 17);
static_assert(offsetof(TLANRecord, Mask) == 33);
static_assert(offsetof(TLANRecord, LastAddress) == 49);
static_assert(offsetof(TLANRecord, Gateway) == 65);
static_assert(offsetof(TLANRecord, VLANId) == 82);
static_assert(offsetof(TLANRecord, DynamicRouting) == 84);
static_assert(offsetof(TLANRecord, NetworkAddress) == 85);
static_assert(sizeof(TLANRecord) == 86 && sizeof(TLANRecord) <= LANSharedListItemSize);

} // namespace corvalin
