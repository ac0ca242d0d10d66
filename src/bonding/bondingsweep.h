// The clock of the send side, run by the routing core whenever its
// millisecond clock moved: per tunnel group it turns channel bandwidth into
// channel credit, rebuilds the class channel heaps, derives each class's
// rates and credit cap, shares a byte budget among the classes (minimum
// bandwidth first, then up to the maximum), and marks the classes ready to
// send.
//
// Class states: active -> dormant after 100 sweeps with no packet waiting
// (no heap, no budget) -> active again on the sweep that finds a packet.
//
// Group states: swept every millisecond -> quiet after a sweep that leaves
// it where the next one would find it (every class empty, its meter frozen
// with every byte out counted, its statistics at rest, and dormant or with
// nothing to earn from a budget share; every connected channel's credit at
// its cap) -> swept again, once with every millisecond it missed, after
// something woke it (TConnectedTunnelInterfaceGroup::WakeSweep). Credits
// saturate at their caps, so that one sweep leaves the group as the missed
// ones would have; only the idle count of its idle classes stands still
// meanwhile: an idle class reaches its dormancy, and wraps its count, after
// so many of the group's sweeps rather than milliseconds. The sweep keeps
// its own clock (the milliseconds it was given), so a quiet group need not
// even be visited to know what it missed: the engine walks only its groups
// with work (activegroups.h). A hub's idle groups thus cost nothing between
// their ticks. The tick owes every group one sweep; a quiet group whose
// classes are all dormant and whose channels stand where the last sweep left
// them (credit at its cap, queue room whole, sockets known empty) gets only
// the classes' part of it (SweepSettledGroup): their counts, meters and
// statistics move as that sweep would move them.
#pragma once

#include "routingcore/bondingsweephook.h"

#include <cstdint>
#include <vector>

namespace corvalin
{

class TConnectedTunnelInterfaceGroup;
struct TTrafficClassRecord;

// The routing core's tunnel groups and the counter that moves when the list
// changes.
class TTunnelGroupList
{
public:
  virtual ~TTunnelGroupList() = default;
  virtual const std::vector<TConnectedTunnelInterfaceGroup*>& Groups() const = 0;
  virtual uint32_t ChangeCounter() const = 0;
};

class TBondingSweep : public TBondingSweepHook
{
public:
  static constexpr int32_t DormantIdleCount = 100;
  static constexpr int32_t IdleCountWrap = 499;
  static constexpr uint32_t MinChannelCreditCap = 49221;
  static constexpr uint32_t MinClassCreditCap = 65628;
  static constexpr uint32_t MaxClassCreditCap = 429496729;
  // A channel may hold this many milliseconds of its bandwidth, at least
  // MinSendQueueBytes, written but not yet on the wire. A paced socket's
  // backlog waits for the pacer, not in the link's queue: a longer one costs
  // no delay at the bottleneck and keeps the link busy while the routing
  // thread waits for a CPU.
  static constexpr uint32_t SendQueueMs = 4;
  static constexpr uint32_t PacedSendQueueMs = 8;
  static constexpr uint32_t MinSendQueueBytes = 8192;
  // An unpaced channel's link may queue SendQueueMs of its bandwidth, at
  // least this (two full segments), before the rest counts as unsent.
  static constexpr uint32_t MinLinkQueueBytes = 2896;
  // Classes taking part in one pass of the budget sharing; the others wait
  // for a later sweep.
  static constexpr int32_t MaxPassClasses = 64;

  // The routing core's loop calls the hook with the list given here (none:
  // nothing to sweep).
  explicit TBondingSweep(const TTunnelGroupList* List = nullptr) : FList(List) {}
  // Off: a group whose every class is dormant is swept step by step as any
  // other (what the shortened sweep must be indistinguishable from).
  void SetSkipDormantClasses(bool Skip) { FSkipDormantClasses = Skip; }
  void SweepTunnelGroups(int64_t ElapsedMs) override;

  // Elapsed milliseconds (> 0) since the previous sweep; the routing core's
  // groups and the change counter of that list.
  void SweepTunnelGroups(uint32_t Elapsed, const std::vector<TConnectedTunnelInterfaceGroup*>& Groups,
                         uint32_t GroupsChangeCounter);
  // The same in two steps, for a caller that picks the groups itself: the
  // clock moves by Elapsed (> 0), then each group that is not quiet is swept
  // with the milliseconds since its last sweep (a group never swept: this
  // sweep's Elapsed). A quiet group may be left out.
  void Advance(uint32_t Elapsed) { FClockMs += Elapsed; }
  void Visit(TConnectedTunnelInterfaceGroup& Group, uint32_t Elapsed);
  // The milliseconds given so far.
  uint64_t ClockMs() const { return FClockMs; }
  // How long a quiet group has been skipped (0 when it is not quiet).
  uint32_t MissedMs(const TConnectedTunnelInterfaceGroup& Group) const;
  void SweepGroup(TConnectedTunnelInterfaceGroup& Group, uint32_t Elapsed);
  // True when a sweep now would change nothing in the group but the idle
  // counts of its classes.
  static bool IsQuiet(const TConnectedTunnelInterfaceGroup& Group);
  // The sweep a tick owes a quiet group, where it would find every class
  // dormant and every connected channel's credit and queue room where the
  // last one left them: true, and done as that sweep would do it (the idle
  // counts, meters and statistics) without the channel walk. False: nothing
  // done, the group wants the full sweep (wake it).
  bool SweepSettledGroup(TConnectedTunnelInterfaceGroup& Group);

private:
  // The classes' meters, ready marks and statistics, the end of a sweep.
  void FinishClasses(TConnectedTunnelInterfaceGroup& Group);
  void ShareBudget(TConnectedTunnelInterfaceGroup& Group, uint32_t Elapsed, uint64_t Budget);

  const TTunnelGroupList* FList;
  std::vector<TConnectedTunnelInterfaceGroup*> FGroups;
  uint32_t FChangeCounter = 0;
  uint64_t FClockMs = 0;
  bool FHaveGroups = false;
  bool FSkipDormantClasses = true;
  TTrafficClassRecord* FPass[MaxPassClasses] = {};
  uint32_t FWant[MaxPassClasses] = {};
};

} // namespace corvalin
