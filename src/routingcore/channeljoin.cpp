/*
 * Turns queued hand-offs into connections of a channel side and keeps the tunnel groups they
 * belong to. AcceptNewChannels pops the queue; Join finds, replaces or creates the group, links
 * the connection into it and passes ownership on last. FGroups owns the groups while FWalk holds
 * bare pointers to the same ones, so both must change together, as they do in Join and
 * ForgetGroup. An emptied group stays for a reconnect until it is forgotten, and the hooks hear of
 * that while it is still alive.
 */
#include "routingcore/channeljoin.h"

#include "foundation/log.h"
#include "foundation/monotonicclock.h"
#include "foundation/threadqueues.h"
#include "routingcore/channelside.h"
#include "routingcore/vpnclientindex.h"
#include "tunnels/customtunnel.h"
#include "tunnels/tunnel.h"
#include "tunnels/tunnelchannel.h"

#include <algorithm>
#include <exception>

namespace corvalin
{

TJoinedTunnelGroup::TJoinedTunnelGroup(TChannelJoinHooks& Hooks, TCustomTunnel& Tunnel)
    : FHooks(Hooks), FTunnel(&Tunnel), FTargetID(Tunnel.GetRoutingTargetID()), FClient(Tunnel.IsVPNClient())
{
}

// For a channel that is no member neither the receive figures nor the hook are touched, so a
// repeated call reports nothing twice. The connection itself is not freed here.
int32_t TJoinedTunnelGroup::RemoveChannel(TChannelConnection& Channel)
{
  if (std::erase(Channels, &Channel) != 0)
  {
    TChannelGroup::ChannelLeft(Channel, Channels);
    FHooks.ChannelLeft(*this, Channel);
  }
  if (Channel.Group == this)
    Channel.Group = nullptr;
  return ChannelCount();
}

void TJoinedTunnelGroup::ReceiveSlice(const TTunnelHeader& Header, const uint8_t* Payload,
                                      uint32_t PayloadBytes)
{
  // The count only records that no bonding state was attached; the hook is called either way.
  if (Bonding == nullptr)
    ++UndeliveredPackets;
  FHooks.ReceiveSlice(*this, Header, Payload, PayloadBytes);
}

void TJoinedTunnelGroup::ProcessAckRecords(const uint8_t* Packet, uint32_t Length)
{
  if (Bonding == nullptr)
    ++UndeliveredPackets;
  FHooks.ProcessAckRecords(*this, Packet, Length);
}

TChannelJoin::TChannelJoin(TCustomLockedThreadPointerQueue& Queue, TChannelJoinHooks& Hooks,
                           std::function<uint32_t()> Tick)
    : FQueue(Queue), FHooks(Hooks), FTick(std::move(Tick))
{
}

// The queue, the hooks and the client index must outlive this object, since all three are used
// here. The groups are freed with FGroups after the loop has reported them.
TChannelJoin::~TChannelJoin()
{
  while (auto* Queued = static_cast<TChannelHandOff*>(FQueue.Pop()))
    Refuse(std::unique_ptr<TChannelHandOff>(Queued));
  for (auto& [TargetID, Group] : FGroups)
  {
    FHooks.GroupForgotten(*Group);
    if (FClients && Group->IsClientGroup())
      FClients->RemoveTarget(TargetID);
  }
}

TJoinedTunnelGroup* TChannelJoin::FindGroup(int32_t TargetID) const
{
  auto It = FGroups.find(TargetID);
  return It == FGroups.end() ? nullptr : It->second.get();
}

void TChannelJoin::AcceptNewChannels(TChannelSide& Channels, const TClockSource* Clock, int64_t BudgetMs)
{
  try
  {
    const int64_t Started = Clock != nullptr ? Clock->Milliseconds() : 0;
    while (auto* Queued = static_cast<TChannelHandOff*>(FQueue.Pop()))
    {
      Join(std::unique_ptr<TChannelHandOff>(Queued), Channels);
      // Checked after the join, so even a budget of 0 lets one channel in. With 20 ms and joins of
      // 8 ms the checks see 8, 16 and 24, and the pass stops after three.
      if (Clock != nullptr && Clock->Milliseconds() - Started >= BudgetMs)
        break;
    }
  }
  catch (const std::exception& E)
  {
    LogInternalException("BCD23238811ADDC2", E);
  }
}

TChannelJoin::TGroupWalk::iterator TChannelJoin::WalkPlace(int32_t TargetID)
{
  // Finds the first entry not below TargetID, so callers must compare the id before using it. With
  // targets 3, 7 and 9, asking for 8 gives the place of 9, and 10 gives end().
  return std::lower_bound(FWalk.begin(), FWalk.end(), TargetID,
                          [](const TGroupWalk::value_type& Entry, int32_t ID) { return Entry.first < ID; });
}

void TChannelJoin::ExpireGroups(TChannelSide& Channels)
{
  for (size_t I = 0; I < FWalk.size();)
  {
    // Forgetting erases the entry at I.
    TJoinedTunnelGroup* Group = FWalk[I].second;
    Channels.ForgetGroupIfExpired(*Group);
    if (I < FWalk.size() && FWalk[I].second == Group)
      ++I;
  }
}

void TChannelJoin::ForgetGroup(TChannelGroup& Group)
{
  auto It = FGroups.find(Group.TargetID());
  // The address must match as well as the id, so a group that is not the one filed under its
  // target cannot take the current one out.
  if (It == FGroups.end() || It->second.get() != &Group)
    return;
  FHooks.GroupForgotten(*It->second);
  if (FClients && It->second->IsClientGroup())
    FClients->RemoveTarget(It->first);
  if (const auto Walked = WalkPlace(It->first); Walked != FWalk.end() && Walked->first == It->first)
    FWalk.erase(Walked);
  // Comes last because it frees the group, which the hook and the lookups above still read; the
  // caller's reference is dead afterwards.
  FGroups.erase(It);
}

void TChannelJoin::ForceForgetGroup(TJoinedTunnelGroup*& Group, TChannelSide& Channels)
{
  if (Group == nullptr)
    return;
  Group->ForceForget = true;
  // Copied beforehand because the next call may free the group. The check after it compares
  // addresses first and reads the channel count only of a group still on file.
  const int32_t target = Group->TargetID();
  Channels.ForgetGroupIfExpired(*Group);
  // A channel side that forgets through another directory leaves the group
  // to be forgotten here; one with channels is kept.
  if (FindGroup(target) == Group && Group->ChannelCount() == 0)
    ForgetGroup(*Group);
  Group = nullptr;
}

void TChannelJoin::Refuse(std::unique_ptr<TChannelHandOff> HandOff)
{
  if (HandOff->Socket)
  {
    HandOff->Socket->SetLingerZero();
    HandOff->Socket->Close();
  }
  if (HandOff->Channel)
    HandOff->Channel->SetStatus(csDisconnected);
}

void TChannelJoin::Join(std::unique_ptr<TChannelHandOff> HandOff, TChannelSide& Channels)
{
  TCustomTunnel* Tunnel = HandOff->Tunnel;
  TTunnelChannel* Channel = HandOff->Channel;
  if (Channel)
  {
    // Activity first: the supervision reads the two without a lock, and a
    // cleared flag beside the handshake's old activity time shut channels
    // down while a slow group creation was still joining them.
    Channel->SetLastActivity(FTick ? FTick() : 0);
    Channel->SetAwaitingDataPlane(false);
  }
  if (!Tunnel || !Channel || !HandOff->Socket)
    return Refuse(std::move(HandOff));
  const int32_t TargetID = Tunnel->GetRoutingTargetID();
  const std::string TunnelName = Tunnel->GetTunnelName();
  TJoinedTunnelGroup* Group = FindGroup(TargetID);

  if (Group && Group->PeerBootID != HandOff->PeerBootID)
  {
    if (!Group->Channels.empty())
    {
      Log(lsCritical,
          "[VPN] [" + Group->TunnelName + "] [" + Channel->GetChannelName() +
              "] A split brain situation has occured on the remote stacking Node, channel will be "
              "disconnected.");
      return Refuse(std::move(HandOff));
    }
    // Group is passed by reference and comes back null, so the creation branch below makes a fresh
    // group with the new boot id.
    ForceForgetGroup(Group, Channels);
  }

  if (!Group)
  {
    Log(lsInformational, "[VPN] [" + TunnelName + "] Tunnel connected by a new channel");
    Channel->SetPacketLossAndLinkStability(0, 100);
    auto Created = std::make_unique<TJoinedTunnelGroup>(FHooks, *Tunnel);
    Created->TunnelName = TunnelName;
    Created->PeerBootID = HandOff->PeerBootID;
    Created->ProtocolVersion = HandOff->ProtocolVersion;
    Created->SegmentID = Tunnel->GetSegmentationVLANID();
    // Whole thousands only: 2500000 becomes 2500, and anything under 1000 becomes 0.
    Created->RemoteCapacityMBit = Tunnel->GetRemoteCapacity() / 1000;
    Group = Created.get();
    FGroups[TargetID] = std::move(Created);
    // Keeps the walk sorted with one entry per target, which the binary search in WalkPlace relies
    // on.
    const auto Walked = WalkPlace(TargetID);
    if (Walked != FWalk.end() && Walked->first == TargetID)
      Walked->second = Group;
    else
      FWalk.insert(Walked, {TargetID, Group});
    FHooks.GroupCreated(*Group);
    FHooks.TargetUp(*Group);
    if (FClients && Tunnel->IsVPNClient())
      FClients->AddClient(Tunnel->GetAssignedIPv4(), static_cast<uint16_t>(Group->SegmentID), TargetID);
  }
  else if (Group->Channels.empty())
  {
    Log(lsInformational, "[VPN] [" + TunnelName + "] Tunnel reconnected by a new channel");
    FHooks.TargetUp(*Group);
  }

  auto Owned =
      std::make_unique<TChannelConnection>(std::move(HandOff->Socket), Channel, HandOff->PeerAddress);
  TChannelConnection* Connection = Owned.get();
  Connection->PendingCommand = HandOff->PendingCommand;
  Connection->Slot = std::move(HandOff->Slot);
  Connection->Group = Group;
  Connection->WANLink = HandOff->OverHubWAN ? FWANLink : nullptr;
  // The size tested next includes the newcomer, so a second channel logs a count of 2.
  Group->Channels.push_back(Connection);
  if (Group->Channels.size() > 1)
    Log(lsInformational,
        "[VPN] [" + Group->TunnelName + "] [" + Channel->GetChannelName() +
            "] New tunnel channel connected, new channel count: " + std::to_string(Group->Channels.size()));
  else
  {
    Log(lsInformational, "[VPN] [" + TunnelName + "] Segmentation ID " + std::to_string(Group->SegmentID));
    Log(lsInformational, "[VPN] [" + TunnelName + "] Remote router has a total bonding capacity of " +
                             std::to_string(Group->RemoteCapacityMBit) + " MBit/s");
  }

  // Stamped again because creating the group and running its hooks may have taken a while since
  // the first stamp.
  Channel->SetLastActivity(FTick ? FTick() : 0);
  FHooks.ChannelJoined(*Group, *Connection);
  // From here on the channel side owns the connection: it polls it and frees
  // it after a drop.
  Channels.AddChannel(std::move(Owned));
}

} // namespace corvalin
