// What a tunnel group's flow congestion services reach beyond the group: the
// flow congestion manager's pending queues and entry pool, and the bulk
// connections of the group's bulk-bonding manager. Those managers implement
// these interfaces; the group knows them only here. Routing core thread only,
// but for the pacing that a bulk connection's socket reader reads.
#pragma once

#include "bonding/flowkeyrecord.h"
#include "foundation/ringqueues.h"

#include <cstddef>
#include <cstdint>

namespace corvalin
{

class TConnectedTunnelInterfaceGroup;

// One flow's congestion as a report carries it: how fast the flow's data may
// come (kbit/s) and how much delay it meets on its way (ms).
struct TFlowCongestionEntry
{
  TFlowKeyRecord KeyRecord; // the first 40 bytes are the flow key
  uint32_t FlowID;
  uint32_t Rate;
  uint16_t Delay;
  uint16_t Spare;
};
static_assert(sizeof(TFlowCongestionEntry) == 68 && offsetof(TFlowCongestionEntry, FlowID) == 56,
              "the key record, then flow id, rate, delay and spare");

class TFlowCongestionQueues
{
public:
  virtual ~TFlowCongestionQueues() = default;
  // A group enters under its tunnel's routing target id when it is made and
  // leaves when it goes; only a registered tunnel has a pending queue.
  virtual void RegisterTunnel(int32_t TargetID, TConnectedTunnelInterfaceGroup* Group) = 0;
  virtual void UnregisterTunnel(int32_t TargetID) = 0;
  // The entries waiting to be reported on the tunnel; null when the tunnel is
  // not registered. The queue is bounded and refuses past its bound.
  virtual TPointerQueue* FindPendingQueue(int32_t TargetID) = 0;
  // A cleared entry of the pool; null when the pool is at its bound.
  virtual TFlowCongestionEntry* AllocEntry() = 0;
  virtual void ReleaseEntry(TFlowCongestionEntry* Entry) = 0;
};

// A bulk connection's pacing: its socket reader reads it on its own thread,
// so an implementation stores atomically.
class TBulkConnectionPacing
{
public:
  virtual ~TBulkConnectionPacing() = default;
  virtual uint32_t PacedRate() const = 0;
  virtual uint16_t PeerDelay() const = 0;
  virtual void SetPacing(uint32_t Rate, uint16_t Delay) = 0;
};

class TBulkConnectionLookup
{
public:
  virtual ~TBulkConnectionLookup() = default;
  // The connection whose to-tunnel flow key equals Key (40 bytes); null when
  // none.
  virtual TBulkConnectionPacing* FindByToTunnelKey(const TFlowKey& Key) = 0;
};

} // namespace corvalin
