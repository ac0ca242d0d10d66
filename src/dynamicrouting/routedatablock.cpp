#include "dynamicrouting/routedatablock.h"

#include "bonding/ackrecord.h"

#include <cstring>

namespace corvalin
{

uint32_t RouteBlockEntrySize(uint32_t Version, bool IPv6)
{
  switch (Version)
  {
  case 0:
    return IPv6 ? 0 : 8;
  case 1:
    return IPv6 ? 24 : 8;
  case 2:
    return IPv6 ? RouteBlockIPv6EntrySize : RouteBlockIPv4EntrySize;
  default:
    return 0;
  }
}

TRouteBlockView CheckRouteDataBlock(uint8_t Subtype, const uint8_t* Payload, uint32_t Length)
{
  TRouteBlockView Block;
  Block.Subtype = Subtype;
  if (Payload == nullptr || Length < RouteBlockHeadSize)
    return Block;
  Block.Count = GetLE32(Payload);
  Block.Version = GetLE32(Payload + 4);
  if (Block.Version > RouteBlockVersion)
  {
    Block.Check = rcNewerVersion;
    return Block;
  }
  if (Subtype < rbIPv4Add || Subtype > rbIPv6Delete)
  {
    Block.Check = rcUnknownSubtype;
    return Block;
  }
  Block.IPv6 = Subtype >= rbIPv6Add;
  Block.EntrySize = RouteBlockEntrySize(Block.Version, Block.IPv6);
  if (Block.EntrySize == 0)
  {
    Block.Check = rcNoIPv6Entries;
    return Block;
  }
  // 64 bits: a count near 2^32 times an entry size must not wrap into range.
  const uint64_t Needed = uint64_t{Block.Count} * Block.EntrySize + RouteBlockHeadSize;
  if (Needed > Length)
  {
    Block.Check = rcInvalidSize;
    return Block;
  }
  Block.Entries = Payload + RouteBlockHeadSize;
  Block.Check = rcAccepted;
  return Block;
}

bool ReadRouteBlockEntry(const TRouteBlockView& Block, uint32_t Index, TRouteBlockEntry& Entry)
{
  if (Block.Check != rcAccepted || Index >= Block.Count)
    return false;
  const uint8_t* P = Block.Entries + uint64_t{Index} * Block.EntrySize;
  Entry = TRouteBlockEntry{};
  if (Block.IPv6)
  {
    // Versions 1 and 2; metric and distance are written but not taken over.
    std::memcpy(Entry.Network.Bytes, P, 16);
    Entry.PrefixLength = GetLE16(P + 16);
    Entry.VLANID = GetLE16(P + 18);
    return Entry.PrefixLength <= 128;
  }
  SetZebraIPv4Value(Entry.Network, 0);
  std::memcpy(Entry.Network.Bytes + 12, P, 4);
  Entry.PrefixLength = GetLE16(P + 4);
  if (Block.Version >= 1)
    Entry.VLANID = GetLE16(P + 6);
  if (Block.Version >= 2)
  {
    Entry.Metric = GetLE32(P + 8);
    Entry.Distance = GetLE16(P + 12);
  }
  return Entry.PrefixLength <= 32;
}

uint32_t WriteRouteBlockEntry(const TZebraRoute& Route, uint8_t* Out)
{
  if (IsIPv4ZebraRoute(Route))
  {
    std::memset(Out, 0, RouteBlockIPv4EntrySize);
    std::memcpy(Out, Route.Network.Bytes + 12, 4);
    PutLE16(Out + 4, Route.PrefixLength);
    PutLE16(Out + 6, Route.VLANID);
    PutLE32(Out + 8, Route.Metric);
    PutLE16(Out + 12, Route.Distance);
    return RouteBlockIPv4EntrySize;
  }
  std::memset(Out, 0, RouteBlockIPv6EntrySize);
  std::memcpy(Out, Route.Network.Bytes, 16);
  PutLE16(Out + 16, Route.PrefixLength);
  PutLE16(Out + 18, Route.VLANID);
  PutLE32(Out + 24, Route.Metric);
  PutLE16(Out + 28, Route.Distance);
  return RouteBlockIPv6EntrySize;
}

void WriteRouteBlockHead(uint8_t* Out, uint32_t Count)
{
  PutLE32(Out, Count);
  PutLE32(Out + 4, RouteBlockVersion);
}

} // namespace corvalin
