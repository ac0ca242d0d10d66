// One flow record of the flow table. The routing core fills most of it; the
// bonding engine reads the class, the group, the origin and the bulk-bonding
// state. The record starts with the flow's key record (key, lookup hint and
// spare words, 56 bytes) so that a record can stand where a packet's key
// record is expected.
#pragma once

#include "routingcore/flowkey.h"

#include <cstddef>
#include <cstdint>

namespace corvalin
{

class TConnectedTunnelInterfaceGroup;

struct TPacketFlow
{
  TFlowKey Key;
  uint32_t KeyRecordTail;
  // The list the flow sits in (recent-flow cache or its idle list); the
  // table's own, never touched by its users.
  TPacketFlow* ListPrevious;
  TPacketFlow* ListNext;
  int32_t LastSeen; // 100 ms ticks
  int32_t TrafficClass;
  TConnectedTunnelInterfaceGroup* Group;
  void* SourceHostStats;
  void* DestinationHostStats;
  void* Cleared0;
  void* Cleared1;
  int32_t SourceTarget;      // -1: none
  int32_t DestinationTarget; // -1: none
  TPacketFlow* Reverse;
  uint8_t Origin; // 1..4; bulk bonding applies to 3, never to 2
  uint8_t RoutingCoreByte;
  uint8_t IdleList;         // 0..7
  uint8_t BulkBondingState; // 0, 1 or 2
  int32_t CreationTick;
  // Traffic accounting identifiers of the two ends.
  int32_t AccountingSource;
  int32_t AccountingDestination;
  uint8_t InRecent; // table-owned: 1 in the recent-flow cache, 0 in the table
  uint8_t Padding[7];
};

static_assert(offsetof(TPacketFlow, ListPrevious) == 56);
static_assert(offsetof(TPacketFlow, LastSeen) == 72,
              "list links and the tick share the key's cache line pair");

} // namespace corvalin
