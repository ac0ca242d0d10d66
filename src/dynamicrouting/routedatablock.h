// The body of a route exchange message between two peers: an 8-byte head
// (entry count, version; little-endian) and the route entries behind it. The
// message subtype says what the entries mean. This system writes version 2
// and reads 0, 1 and 2; everything about a received block is checked against
// its payload before one entry is read.
#pragma once

#include "dynamicrouting/zebraroute.h"

#include <cstdint>

namespace corvalin
{

// The tunnel message protocol id of the route exchange.
inline constexpr uint8_t DynamicRoutingProtocolID = 3;

enum TRouteBlockSubtype : uint8_t
{
  rbIPv4Add = 1,
  rbIPv4Delete = 2,
  rbIPv6Add = 3,
  rbIPv6Delete = 4,
};

inline constexpr uint32_t RouteBlockHeadSize = 8;
inline constexpr uint32_t RouteBlockVersion = 2;
inline constexpr uint32_t RouteBlockIPv4EntrySize = 16;
inline constexpr uint32_t RouteBlockIPv6EntrySize = 32;

// Entry size of a version and family; 0 where the pair cannot carry a route
// (a version-0 IPv6 entry is too short for an address) or the version is
// unknown.
uint32_t RouteBlockEntrySize(uint32_t Version, bool IPv6);

enum TRouteBlockCheck
{
  rcAccepted,
  rcTooShort,       // payload shorter than the head
  rcNewerVersion,   // version above 2
  rcUnknownSubtype, // 0 or above 4: ignored
  rcInvalidSize,    // count x entry size does not fit the payload
  rcNoIPv6Entries,  // version-0 block of IPv6 routes
};

// A checked block: Entries points into the payload, Count x EntrySize bytes
// of it lie behind.
struct TRouteBlockView
{
  TRouteBlockCheck Check = rcTooShort;
  uint8_t Subtype = 0;
  bool IPv6 = false;
  uint32_t Count = 0;
  uint32_t Version = 0;
  uint32_t EntrySize = 0;
  const uint8_t* Entries = nullptr;
};

// One entry as read; fields a version does not carry are zero.
struct TRouteBlockEntry
{
  TIPv4orV6Address Network; // IPv4 as ::a.b.c.d
  uint16_t PrefixLength;
  uint16_t VLANID;
  uint32_t Metric;
  uint16_t Distance;
};

TRouteBlockView CheckRouteDataBlock(uint8_t Subtype, const uint8_t* Payload, uint32_t Length);
// False (Entry undefined) when Index is beyond the block or the prefix length
// is longer than the family's address.
bool ReadRouteBlockEntry(const TRouteBlockView& Block, uint32_t Index, TRouteBlockEntry& Entry);

// Writes the route's version-2 entry (16 bytes for IPv4, 32 for IPv6; padding
// zero) and answers its size.
uint32_t WriteRouteBlockEntry(const TZebraRoute& Route, uint8_t* Out);
void WriteRouteBlockHead(uint8_t* Out, uint32_t Count);

} // namespace corvalin
