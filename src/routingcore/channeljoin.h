// New channels joining their tunnels, on the routing core thread. Handshake
// threads queue finished channel connections (the one locked road in); at
// every tick the thread takes them over here:
//
//   group of the tunnel  peer boot id    group's channels   result
//   none                 -               -                  new group ("Tunnel connected ...")
//   exists               other           some               split brain: channel dropped
//   exists               other           none               group released, new group
//   exists               same            none               "Tunnel reconnected ...", joins
//   exists               same            some               joins ("new channel count")
//
// A joined channel is announced to the bonding engine and its socket goes
// into the epoll set. What lies beyond the routing core (bonding groups, the
// interface notification, the channel drop) goes through TChannelJoinHooks.
#pragma once

#include "routingcore/routingcoreloop.h"
#include "tunnels/channelconnection.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TCustomLockedThreadPointerQueue;
struct TJoinedTunnelGroup;

// One connected channel as the routing core keeps it.
struct TJoinedChannel
{
  std::unique_ptr<TChannelConnection> Connection;
  TJoinedTunnelGroup* Group = nullptr;
  TEpollSource Source;
  int32_t Cost = 0;
  uint32_t ProbeID = 0;
  uint32_t AnsweredProbeID = 0;
  uint32_t ProbeCounter = 0;
  // The bonding engine's object for the channel, once it made one.
  void* Bonding = nullptr;
};

// The connected channels of one tunnel.
struct TJoinedTunnelGroup
{
  int32_t TargetID = -1;
  std::string TunnelName;
  std::string PeerBootID;
  int32_t ProtocolVersion = 0;
  int32_t SegmentID = 0;
  int32_t RemoteCapacityMBit = 0;
  std::vector<TJoinedChannel*> Channels;
  // The bonding engine's group.
  void* Bonding = nullptr;
};

class TChannelJoinHooks
{
public:
  virtual ~TChannelJoinHooks() = default;
  virtual void GroupCreated(TJoinedTunnelGroup&) {}
  // The group goes at once (a new boot of the peer replaced it).
  virtual void GroupForgotten(TJoinedTunnelGroup&) {}
  // Totals, class synchronisation and the bonding connection object.
  virtual void ChannelJoined(TJoinedTunnelGroup&, TJoinedChannel&) {}
  // The first channel of a group, or the first after all were gone.
  virtual void TargetUp(TJoinedTunnelGroup&) {}
  // False when the socket could not join the epoll set.
  virtual bool AddToEpoll(TEpollSource&) { return true; }
};

class TChannelJoin
{
public:
  TChannelJoin(TCustomLockedThreadPointerQueue& Queue, TChannelJoinHooks& Hooks,
               std::function<uint32_t()> Tick);
  // Connections still queued or joined are closed.
  ~TChannelJoin();
  TChannelJoin(const TChannelJoin&) = delete;
  TChannelJoin& operator=(const TChannelJoin&) = delete;

  // Takes every queued connection; an exception ends the pass, the rest
  // wait for the next one.
  void AcceptNewChannels();
  // A channel that was dropped leaves its group (which stays, empty, so a
  // reconnect of the same boot revives it) and is closed.
  void RemoveChannel(TJoinedChannel& Channel);

  TJoinedTunnelGroup* FindGroup(int32_t TargetID) const;
  const std::vector<std::unique_ptr<TJoinedChannel>>& Channels() const { return FChannels; }
  int32_t GroupCount() const { return static_cast<int32_t>(FGroups.size()); }

private:
  void Join(std::unique_ptr<TChannelConnection> Connection);
  // Closes a connection that may not join.
  void Refuse(std::unique_ptr<TChannelConnection> Connection);

  TCustomLockedThreadPointerQueue& FQueue;
  TChannelJoinHooks& FHooks;
  std::function<uint32_t()> FTick;
  std::map<int32_t, std::unique_ptr<TJoinedTunnelGroup>> FGroups;
  std::vector<std::unique_ptr<TJoinedChannel>> FChannels;
};

} // namespace corvalin
