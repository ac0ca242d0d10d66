#include "routingcore/channeljoin.h"

#include "foundation/log.h"
#include "foundation/threadqueues.h"
#include "tunnels/customtunnel.h"
#include "tunnels/tunnel.h"
#include "tunnels/tunnelchannel.h"

#include <algorithm>
#include <exception>

namespace corvalin
{

namespace
{

void CloseConnection(TChannelConnection& Connection)
{
  if (Connection.Socket)
  {
    Connection.Socket->SetLingerZero();
    Connection.Socket->Close();
  }
  if (Connection.Channel)
    Connection.Channel->SetStatus(csDisconnected);
}

} // namespace

TChannelJoin::TChannelJoin(TCustomLockedThreadPointerQueue& Queue, TChannelJoinHooks& Hooks,
                           std::function<uint32_t()> Tick)
    : FQueue(Queue), FHooks(Hooks), FTick(std::move(Tick))
{
}

TChannelJoin::~TChannelJoin()
{
  while (auto* Queued = static_cast<TChannelConnection*>(FQueue.Pop()))
    Refuse(std::unique_ptr<TChannelConnection>(Queued));
  for (auto& Channel : FChannels)
    CloseConnection(*Channel->Connection);
}

TJoinedTunnelGroup* TChannelJoin::FindGroup(int32_t TargetID) const
{
  auto It = FGroups.find(TargetID);
  return It == FGroups.end() ? nullptr : It->second.get();
}

void TChannelJoin::AcceptNewChannels()
{
  try
  {
    while (auto* Queued = static_cast<TChannelConnection*>(FQueue.Pop()))
      Join(std::unique_ptr<TChannelConnection>(Queued));
  }
  catch (const std::exception& E)
  {
    LogInternalException("BCD23238811ADDC2", E);
  }
}

void TChannelJoin::Refuse(std::unique_ptr<TChannelConnection> Connection)
{
  CloseConnection(*Connection);
}

void TChannelJoin::Join(std::unique_ptr<TChannelConnection> Connection)
{
  TCustomTunnel* Tunnel = Connection->Tunnel;
  TTunnelChannel* Channel = Connection->Channel;
  if (!Tunnel || !Channel || !Connection->Socket)
    return Refuse(std::move(Connection));
  const int32_t TargetID = Tunnel->GetRoutingTargetID();
  const std::string TunnelName = Tunnel->GetTunnelName();
  TJoinedTunnelGroup* Group = FindGroup(TargetID);

  if (Group && Group->PeerBootID != Connection->PeerBootID)
  {
    if (!Group->Channels.empty())
    {
      Log(lsCritical,
          "[VPN] [" + Group->TunnelName + "] [" + Channel->GetChannelName() +
              "] A split brain situation has occured on the remote stacking Node, channel will be "
              "disconnected.");
      return Refuse(std::move(Connection));
    }
    FHooks.GroupForgotten(*Group);
    FGroups.erase(TargetID);
    Group = nullptr;
  }

  if (!Group)
  {
    Log(lsInformational, "[VPN] [" + TunnelName + "] Tunnel connected by a new channel");
    Channel->SetPacketLossAndLinkStability(0, 100);
    auto Created = std::make_unique<TJoinedTunnelGroup>();
    Created->TargetID = TargetID;
    Created->TunnelName = TunnelName;
    Created->PeerBootID = Connection->PeerBootID;
    Created->ProtocolVersion = Connection->ProtocolVersion;
    if (auto* Hub = dynamic_cast<TTunnel*>(Tunnel))
      Created->SegmentID = Hub->GetSegmentationVLANID();
    Created->RemoteCapacityMBit = Tunnel->GetRemoteCapacity() / 1000;
    Group = Created.get();
    FGroups[TargetID] = std::move(Created);
    FHooks.GroupCreated(*Group);
    FHooks.TargetUp(*Group);
  }
  else if (Group->Channels.empty())
  {
    Log(lsInformational, "[VPN] [" + TunnelName + "] Tunnel reconnected by a new channel");
    FHooks.TargetUp(*Group);
  }

  auto Joined = std::make_unique<TJoinedChannel>();
  Joined->Connection = std::move(Connection);
  Joined->Group = Group;
  Group->Channels.push_back(Joined.get());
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

  Joined->Cost = Channel->GetCost();
  Channel->SetLastActivity(FTick ? FTick() : 0);
  Joined->Source.Descriptor = Joined->Connection->Socket->Handle();
  Joined->Source.Kind = esChannel;
  Joined->Source.Owner = Joined.get();
  TJoinedChannel& Added = *Joined;
  FChannels.push_back(std::move(Joined));
  FHooks.ChannelJoined(*Group, Added);
  if (!FHooks.AddToEpoll(Added.Source))
  {
    LogInternalError("BCD23238811ADDC3", "A joining channel's socket could not be polled");
    RemoveChannel(Added);
  }
}

void TChannelJoin::RemoveChannel(TJoinedChannel& Channel)
{
  if (TJoinedTunnelGroup* Group = Channel.Group)
    std::erase(Group->Channels, &Channel);
  auto It =
      std::find_if(FChannels.begin(), FChannels.end(), [&](const auto& P) { return P.get() == &Channel; });
  if (It == FChannels.end())
    return;
  CloseConnection(*(*It)->Connection);
  FChannels.erase(It);
}

} // namespace corvalin
