// One flow record of the flow table: the routing core's record of the flow
// (key, hosts, targets, groups, class, reverse flow, bulk-bonding state),
// followed by the table's own words and what only the bonding engine keeps.
// There is one record per flow: the routing decision works on its routing
// part, the bonding engine on the whole, and the table hands out nothing
// else. The record starts with the flow's key record (key, lookup hint and
// spare words, 56 bytes) so that a record can stand where a packet's key
// record is expected.
#pragma once

#include "routingcore/flowkey.h"
#include "routingcore/flowrouter.h"
#include "routingcore/packetbuffer.h"

#include <cstddef>
#include <cstdint>

namespace corvalin
{

class TConnectedTunnelInterfaceGroup;

struct TPacketFlow : TRoutedFlow
{
  // The list the flow sits in (recent-flow cache or its idle list); the
  // table's own, never touched by its users.
  TPacketFlow* ListPrevious;
  TPacketFlow* ListNext;
  int32_t LastSeen; // 100 ms ticks
  uint8_t InRecent; // table-owned: 1 in the recent-flow cache, 0 in the table
  uint8_t IdleList; // 0..7
  uint8_t RoutingCoreByte;
  uint8_t Padding;
  // The bonding group whose class queues hold the flow's packets.
  TConnectedTunnelInterfaceGroup* Group;
  void* Cleared0;
  void* Cleared1;
  int32_t CreationTick;
  // Traffic accounting identifiers of the two ends.
  int32_t AccountingSource;
  int32_t AccountingDestination;
  // Until then (the class queue's milliseconds) the class queues take the
  // flow's packets whatever their fill: it was refused one, and cannot
  // have answered that before.
  int64_t AdmittedUntilMs;
};

// The routing part is a plain base with no virtual functions: offsets are
// meaningful although the whole is not standard-layout.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(TPacketFlow, Key) == 0 && sizeof(TFlowKey) <= PacketKeyRecordBytes,
              "a record starts with its key record");
static_assert(offsetof(TPacketFlow, ListPrevious) % 64 + 20 <= 64,
              "a lookup's writes (list links and the tick) share one cache line");
#pragma GCC diagnostic pop

} // namespace corvalin
