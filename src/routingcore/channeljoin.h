// New channels joining their tunnels, on the routing core thread. Handshake
// threads queue finished channels (the one locked road in); at every tick the
// thread takes them over here:
//
//   group of the tunnel  peer boot id    group's channels   result
//   none                 -               -                  new group ("Tunnel connected ...")
//   exists               other           some               split brain: channel refused
//   exists               other           none               group released, new group
//   exists               same            none               "Tunnel reconnected ...", joins
//   exists               same            some               joins ("new channel count")
//
// A joined channel becomes a connection of the channel side, which polls,
// reads, flushes and drops it. The groups live here: this is the directory
// the channel side forgets expired groups through. What lies beyond the
// routing core (bonding groups, the interface notification) goes through
// TChannelJoinHooks.
#pragma once

#include "routingcore/channelconnection.h"
#include "routingcore/channelgroup.h"
#include "tunnels/channelhandoff.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TClockSource;
class TCustomLockedThreadPointerQueue;
class TChannelSide;
class TJoinedTunnelGroup;
class TVPNClientIndex;

class TChannelJoinHooks
{
public:
  virtual ~TChannelJoinHooks() = default;
  virtual void GroupCreated(TJoinedTunnelGroup&) {}
  // The group goes: a new boot of the peer replaced it, or it expired.
  virtual void GroupForgotten(TJoinedTunnelGroup&) {}
  // Totals, class synchronisation and the bonding connection object.
  virtual void ChannelJoined(TJoinedTunnelGroup&, TChannelConnection&) {}
  // The channel left the group (dropped); the connection is freed later.
  virtual void ChannelLeft(TJoinedTunnelGroup&, TChannelConnection&) {}
  // The first channel of a group, or the first after all were gone.
  virtual void TargetUp(TJoinedTunnelGroup&) {}
  // Data and acknowledgements for the group's bonding state; without one
  // installed they have nowhere to go and are counted as dropped.
  virtual void ReceiveSlice(TJoinedTunnelGroup&, const TTunnelHeader&, const uint8_t*, uint32_t) {}
  virtual void ProcessAckRecords(TJoinedTunnelGroup&, const uint8_t*, uint32_t) {}
  // A channel of the group fell silent (channelsilence.h).
  virtual void ChannelSilent(TJoinedTunnelGroup&) {}
};

// The connected channels of one tunnel.
class TJoinedTunnelGroup : public TChannelGroup
{
public:
  TJoinedTunnelGroup(TChannelJoinHooks& Hooks, TCustomTunnel& Tunnel);

  TCustomTunnel* Tunnel() const override { return FTunnel; }
  bool IsClientGroup() const override { return FClient; }
  int32_t TargetID() const override { return FTargetID; }
  int32_t ChannelCount() const override { return static_cast<int32_t>(Channels.size()); }
  int32_t RemoveChannel(TChannelConnection& Channel) override;
  void ReceiveSlice(const TTunnelHeader& Header, const uint8_t* Payload, uint32_t PayloadBytes) override;
  void ProcessAckRecords(const uint8_t* Packet, uint32_t Length) override;
  void SilenceBegan() override { FHooks.ChannelSilent(*this); }

  std::string TunnelName;
  std::string PeerBootID;
  int32_t ProtocolVersion = 0;
  int32_t SegmentID = 0;
  int32_t RemoteCapacityMBit = 0;
  std::vector<TChannelConnection*> Channels;
  // Slices and acknowledgements that had no bonding state to go to.
  uint64_t UndeliveredPackets = 0;
  // The bonding engine's group.
  void* Bonding = nullptr;

private:
  TChannelJoinHooks& FHooks;
  TCustomTunnel* FTunnel;
  int32_t FTargetID;
  // A VPN client account's channels.
  bool FClient;
};

class TChannelJoin : public TChannelGroupDirectory
{
public:
  TChannelJoin(TCustomLockedThreadPointerQueue& Queue, TChannelJoinHooks& Hooks,
               std::function<uint32_t()> Tick);
  // Hand-offs still queued are closed; joined connections belong to the
  // channel side. The groups left are forgotten through the hooks.
  ~TChannelJoin() override;
  TChannelJoin(const TChannelJoin&) = delete;
  TChannelJoin& operator=(const TChannelJoin&) = delete;

  // A pass joins channels for this long at most (at least one channel):
  // a hub that a thousand nodes connect to at once would otherwise spend
  // seconds of one tick making groups while every channel waits for it.
  static constexpr int64_t JoinBudgetMs = 20;

  // Takes the queued hand-offs into Channels, in their order; with a clock,
  // only until BudgetMs have passed on it (the rest wait for the next pass).
  // An exception ends the pass, the rest wait for the next one.
  void AcceptNewChannels(TChannelSide& Channels, const TClockSource* Clock = nullptr,
                         int64_t BudgetMs = JoinBudgetMs);
  // Groups without channels that are disabled, forced out or past their
  // reconnect wait are forgotten.
  void ExpireGroups(TChannelSide& Channels);
  void ForgetGroup(TChannelGroup& Group) override;
  // The group goes now unless it still has channels ("Forcing to forget
  // ..."); the caller's pointer is cleared either way.
  void ForceForgetGroup(TJoinedTunnelGroup*& Group, TChannelSide& Channels);

  TJoinedTunnelGroup* FindGroup(int32_t TargetID) const;
  using TGroupWalk = std::vector<std::pair<int32_t, TJoinedTunnelGroup*>>;
  // The groups by ascending target.
  const TGroupWalk& Groups() const { return FWalk; }
  // Where a VPN client's address is entered while its group lives (none:
  // clients are not routed to).
  void SetClientIndex(TVPNClientIndex* Index) { FClients = Index; }
  int32_t GroupCount() const { return static_cast<int32_t>(FGroups.size()); }
  // The local WAN port whose configured capacities the channels that leave
  // through it report to their peer (none: no port, nothing reported).
  void SetWANLink(TChannelWANLink* Link) { FWANLink = Link; }

private:
  void Join(std::unique_ptr<TChannelHandOff> HandOff, TChannelSide& Channels);
  // Closes a hand-off that may not join.
  void Refuse(std::unique_ptr<TChannelHandOff> HandOff);

  TCustomLockedThreadPointerQueue& FQueue;
  TChannelJoinHooks& FHooks;
  std::function<uint32_t()> FTick;
  std::map<int32_t, std::unique_ptr<TJoinedTunnelGroup>> FGroups;
  // FGroups' entries in its order, side by side: the passes over every group
  // at every tick read this array instead of chasing the tree's nodes, a
  // cache miss each on a hub of a thousand tunnels.
  TGroupWalk FWalk;
  // Where TargetID's entry is in FWalk, or would go.
  TGroupWalk::iterator WalkPlace(int32_t TargetID);
  TVPNClientIndex* FClients = nullptr;
  TChannelWANLink* FWANLink = nullptr;
};

} // namespace corvalin
