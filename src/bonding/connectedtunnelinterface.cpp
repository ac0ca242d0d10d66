/*
 * Keeps one channel's send allowance and latency, and decides whether it may carry a traffic
 * class. A write is bounded by the smallest of socket room, credit and queue room, and Spend must
 * follow it, since WriteTunnelPacket leaves the allowance untouched. Latency samples pass to the
 * channel state, whose latest and average values the class test compares with the group's smallest
 * active latency.
 */
#include "bonding/connectedtunnelinterface.h"

#include "bonding/connectedtunnelinterfacegroup.h"
#include "bonding/trafficclassrecord.h"

#include <algorithm>

namespace corvalin
{

void TTunnelChannelState::SetLatency(int32_t Ms)
{
  LatestLatency = Ms;
  if (!HasLatencyEstimate)
  {
    InitLatencyEstimate(Latency, Ms);
    HasLatencyEstimate = true;
  }
  else
    UpdateLatencyEstimate(Latency, Ms);
  AverageLatency = Latency.Mean;
}

TConnectedTunnelInterface::TConnectedTunnelInterface(TTunnelChannelState* Channel, TChannelSocket* Socket)
    : FChannel(Channel), FSocket(Socket)
{
  if (Channel != nullptr)
    Name = Channel->Name;
}

uint32_t TConnectedTunnelInterface::GetSendBufferSpace() const
{
  return FSocket != nullptr ? FSocket->GetSendBufferFree() : 0;
}

uint32_t TConnectedTunnelInterface::CreditRoom() const
{
  return std::min(Credit, QueueRoom);
}

uint32_t TConnectedTunnelInterface::SendRoom() const
{
  return std::min(GetSendBufferSpace(), CreditRoom());
}

// Stops at 0: spending 1500 of a credit of 1000 would otherwise wrap to about four billion.
void TConnectedTunnelInterface::Spend(uint32_t Bytes)
{
  Credit = Credit > Bytes ? Credit - Bytes : 0;
  QueueRoom = QueueRoom > Bytes ? QueueRoom - Bytes : 0;
}

bool TConnectedTunnelInterface::WriteTunnelPacket(const void* Buffer, uint32_t Length, uint32_t Flags)
{
  return FSocket != nullptr && FSocket->QueuePacket(Buffer, Length, Flags);
}

uint32_t TConnectedTunnelInterface::NextProbeID()
{
  ProbeCounter = (ProbeCounter + 1) & 0xFF;
  return ProbeCounter;
}

void TConnectedTunnelInterface::SetLatency(int32_t Ms)
{
  // An unchanged value does not reach the estimate, so repeated equal samples do not move the
  // average.
  if (Ms == LastLatency)
    return;
  if (FChannel != nullptr)
    FChannel->SetLatency(Ms);
  LastLatency = Ms;
}

void TConnectedTunnelInterface::SetDropped(bool Flag, uint32_t NowTick)
{
  Dropped = Flag;
  if (Flag)
    DropTick = static_cast<int32_t>(NowTick);
}

bool TConnectedTunnelInterface::IsUsableForTrafficClass(const TTrafficClassRecord& Class) const
{
  if (!Active || FChannel == nullptr)
    return false;
  const int64_t smallest =
      Group != nullptr ? Group->Totals().SmallestActiveLatency : int64_t(TChannelTotals::NoActiveLatency);
  // The better of latest and average counts: with a smallest latency of 20 and a bonding limit of
  // 30, a channel at 70 now but 45 on average passes, as 45 <= 50.
  const int64_t latency = std::min(FChannel->LatestLatency, FChannel->AverageLatency);
  const TTrafficClassSettings& settings = Class.Settings;
  return settings.RequiredLinkStability <= FChannel->LinkStability &&
         latency <= smallest + settings.MaxBondingLatency && settings.MaxCost >= FChannel->Cost &&
         !Class.Excludes(FChannel);
}

bool TConnectedTunnelInterface::AcceptsTrafficClass(const TTrafficClassRecord& Class) const
{
  // Skips the stability, latency, cost and exclusion tests; with less credit the normal test still
  // decides.
  if (Class.Fallback && Credit >= FullPacketCredit && Active)
    return true;
  return IsUsableForTrafficClass(Class);
}

} // namespace corvalin
