#include "routingcore/channelconnection.h"

#include "routingcore/channelduelist.h"
#include "tunnels/tunnelchannel.h"

#include <algorithm>
#include <utility>

namespace corvalin
{

TChannelConnection::TChannelConnection(std::unique_ptr<TSBBSSLVPNSocket> Socket, TTunnelChannel* Channel,
                                       uint32_t PeerAddress)
    : FSocket(std::move(Socket)), FChannel(Channel), FPeerAddress(PeerAddress),
      FName(Channel != nullptr ? Channel->GetChannelName() : std::string()),
      FPendingCapacity(std::max(CoalescingLimit, FSocket != nullptr ? FSocket->RecordBufferSize() : 0)),
      FPending(new uint8_t[size_t(FPendingCapacity)]), FCoalescing(new uint8_t[size_t(CoalescingLimit)])
{
  Epoll.Kind = esChannel;
  Epoll.Owner = this;
  Epoll.Descriptor = FSocket != nullptr ? FSocket->Handle() : -1;
}

TChannelConnection::~TChannelConnection() = default;

void TChannelConnection::CloseSocket()
{
  if (FSocket == nullptr)
    return;
  FSocket->SetLingerZero();
  FSocket.reset();
}

int32_t TChannelConnection::GetSendBufferSpace() const
{
  return FSocket != nullptr ? std::max(0, FSocket->GetSendBufferFree()) : 0;
}

bool TChannelConnection::WriteTunnelPacket(const uint8_t* Packet, uint32_t Length, int32_t Tag)
{
  if (FSocket == nullptr)
    return false;
  // Even a refused packet may have set the socket's error: the next step
  // must look at it.
  if (DueList != nullptr)
    DueList->Mark(*this);
  return FSocket->QueuePacket(Packet, static_cast<int32_t>(Length), Tag);
}

void TChannelConnection::KeepGatheredAsPending(int32_t Sent, int32_t Length)
{
  std::swap(FPending, FCoalescing);
  std::swap(FPendingCapacity, FCoalescingCapacity);
  PendingOffset = Sent;
  PendingLength = Length;
  CoalescedLength = 0;
}

uint32_t TChannelConnection::NextProbeID()
{
  FProbeCounter = (FProbeCounter + 1) & 0xFF;
  return FProbeCounter;
}

void TChannelConnection::SetLatency(int32_t Ms, uint32_t OwnLagMs)
{
  LastLatency = Ms;
  // Once the channel is taken down, this connection's unanswered probes only
  // grow older until the routing core lets go of it; written into the channel
  // after its measurements were reset, they would greet its next connection
  // with a latency the supervision shuts that one down for at once.
  if (FChannel == nullptr || Ms < 0)
    return;
  if (const TChannelStatus status = FChannel->GetStatus(); status == csDisconnecting || status == csError)
    return;
  FChannel->SetLatency(static_cast<uint32_t>(Ms), OwnLagMs);
}

void TChannelConnection::SetDropped(bool Flag, uint32_t NowTick)
{
  Dropped = Flag;
  if (Flag)
    DropTick = NowTick;
}

} // namespace corvalin
