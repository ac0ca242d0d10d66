// The routing core's table of packet flows, in two levels. New and busy flows
// sit in the recent-flow cache, where a lookup may go straight to the slot by
// the hint kept in the packet or record; a flow not seen for 11 ticks (1.1 s)
// moves to the main table and into one of eight idle lists, each with its own
// time-out; a flow idle past its list's time-out is offered to the routing
// core for release, and one it refuses goes back to the recent cache.
//
// Invariant: a record is either in the recent cache or in the table; a record
// in the table is also in exactly the idle list its IdleList names.
//
// The recent cache's recency list is kept in last-seen order: a lookup moves a
// flow to the newest end only the first time it is seen in a tick, so a busy
// flow costs a tick store, not four list writes, per packet.
#pragma once

#include "bonding/flowindex.h"
#include "bonding/packetflow.h"
#include "foundation/memorycachemanager.h"
#include "routingcore/ratelimitedlog.h"

#include <atomic>
#include <cstdint>

namespace corvalin
{

// The routing core's say over its flows.
class TFlowReleaseHandler
{
public:
  virtual ~TFlowReleaseHandler() = default;
  // False while someone else (bulk bonding) owns the flow.
  virtual bool CanRelease(TPacketFlow* Flow) = 0;
  // Lets go of the routing core's references of the flow.
  virtual void Release(TPacketFlow* Flow) = 0;
};

class TPacketFlowManager
{
public:
  static constexpr int32_t IdleListCount = 8;
  static constexpr int32_t IdleTimeoutSeconds[IdleListCount] = {2, 5, 10, 15, 30, 180, 1800, 3600};
  // Ticks without a packet after which a flow leaves the recent cache.
  static constexpr int32_t RecentTicks = 11;
  static constexpr uint32_t DefaultMaxFlows = 4u << 20;

  // Handler may be null (every flow may go, nothing to release). Tick: the
  // 100 ms clock (the process tick unless a test gives its own). Random: where
  // the hash's secret seed is drawn, once, here; the operating system's
  // cryptographic source unless a test gives its own. Clock: the windows of
  // the refusal log.
  TPacketFlowManager(TFlowReleaseHandler* Handler, const std::atomic<uint32_t>* Tick = nullptr,
                     uint32_t MaxFlows = DefaultMaxFlows, const TRandomSource* Random = nullptr,
                     const TClockSource& Clock = TClockSource::Real());
  ~TPacketFlowManager();
  TPacketFlowManager(const TPacketFlowManager&) = delete;
  TPacketFlowManager& operator=(const TPacketFlowManager&) = delete;

  // A record from the pool (not cleared but for the table's own fields) with
  // last-seen now and idle list 0; null, with a counted log line, at the
  // flow limit.
  TPacketFlow* AllocFlowRecord();
  // Hands back a record that never went into the table.
  void FreeFlowRecord(TPacketFlow* Flow);
  // True when the key is known already (the record is then not taken);
  // otherwise the record enters the recent cache.
  bool AddFlow(TPacketFlow* Flow);
  // Finds the flow of the key record (a packet's or a flow's: both start with
  // the key and the hint), refreshes it and its reverse flow. With Fallback a
  // key of a VLAN segment also finds the flow stored under segment 0.
  TPacketFlow* TouchFlow(TFlowKey& KeyRecord, bool Fallback);
  TPacketFlow* GetFlow(TFlowKey& KeyRecord, bool Fallback) { return TouchFlow(KeyRecord, Fallback); }
  TPacketFlow* FindFlowByKey(TFlowKey& KeyRecord, bool Fallback);
  // For a batch of packets: starts loading the slot a coming lookup of the
  // key will read (the hinted one, or the one its hash names), so that the
  // lookups of a ring batch overlap their memory waits.
  void Prefetch(const TFlowKey& KeyRecord) const;
  // True when the key was in the table; it is then in the recent cache.
  bool PromoteFlow(const TFlowKey& Key);
  void MoveFlowToList(TPacketFlow* Flow, uint8_t List);
  // Periodic maintenance.
  void ExpireFlows();
  // False when the routing core keeps the flow.
  bool ReleaseFlow(TPacketFlow* Flow);
  // Frees every flow of a group that goes away: those whose packets its
  // queues hold and, given Target, those routed to or from it.
  void ForgetTunnelGroup(const TConnectedTunnelInterfaceGroup* Group,
                         const TRoutingTargetGroup* Target = nullptr);

  uint32_t RecentCount() const { return FRecent.Count(); }
  uint32_t TableCount() const { return FTable.Count(); }
  uint32_t FlowCount() const { return FFlowCount; }
  uint32_t IdleListLength(int32_t List) const { return FIdle[List].Count; }
  bool InRecent(const TPacketFlow* Flow) const { return Flow->InRecent != 0; }
  uint64_t MemoryBytes() const;
  // The secret both levels hash with.
  const TFlowHashSeed& HashSeed() const { return FRecent.Seed(); }
  const TMemoryCacheManager& Pool() const { return FPool; }
  int32_t Now() const { return static_cast<int32_t>(FTick->load(std::memory_order_relaxed)); }

private:
  struct TFlowList
  {
    TPacketFlow* Oldest = nullptr;
    TPacketFlow* Newest = nullptr;
    uint32_t Count = 0;
    void Append(TPacketFlow* Flow);
    void Unlink(TPacketFlow* Flow);
  };

  TPacketFlow* FindInRecent(TFlowKey& KeyRecord, const TFlowKey& Key, uint64_t Hash);
  bool PromoteHashed(const TFlowKey& Key, uint64_t Hash);
  // Step 2 and 3 of a lookup: the recent cache, then the table (promoting).
  TPacketFlow* FindHashed(TFlowKey& KeyRecord, const TFlowKey& Key);
  void Refresh(TPacketFlow* Flow, int32_t Now);
  void InsertRecent(TPacketFlow* Flow, int32_t Now);
  TFlowList& ListOf(TPacketFlow* Flow) { return Flow->InRecent ? FRecentList : FIdle[Flow->IdleList & 7]; }
  // Out of its list and its index, back to the pool.
  void Discard(TPacketFlow* Flow);

  TFlowIndex FRecent;
  TFlowList FRecentList;
  TFlowIndex FTable;
  TFlowList FIdle[IdleListCount];
  TMemoryCacheManager FPool;
  TFlowReleaseHandler* FHandler;
  const std::atomic<uint32_t>* FTick;
  uint32_t FMaxFlows;
  uint32_t FFlowCount = 0;
  TRateLimitedLog FFull;
};

} // namespace corvalin
