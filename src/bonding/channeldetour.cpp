#include "bonding/channeldetour.h"

#include "bonding/connectedtunnelinterface.h"
#include "bonding/trafficclassrecord.h"

#include <algorithm>

namespace corvalin
{

void TChannelDetour::Add(uint32_t LatencyMs, uint32_t BandwidthKBit)
{
  if (FCount == Capacity)
    return;
  FLatency[FCount] = LatencyMs;
  FBandwidth[FCount] = BandwidthKBit;
  ++FCount;
  FFastest = std::min(FFastest, LatencyMs);
}

uint64_t TChannelDetour::DetourBytes(uint32_t LatencyMs) const
{
  if (FCount == 0 || LatencyMs <= FFastest)
    return 0;
  uint64_t faster = 0;
  for (int32_t i = 0; i < FCount; ++i)
    if (FLatency[i] < LatencyMs)
      faster += FBandwidth[i];
  // KBit/s x ms = bits; the gap is half the difference of round trips.
  return uint64_t(LatencyMs - FFastest) * faster / 16;
}

bool TChannelDetour::Allows(const TConnectedTunnelInterface& Channel, uint64_t WaitingBytes) const
{
  return WaitingBytes >= DetourBytes(Channel.Latency);
}

uint64_t ClassWaitingBytes(TTrafficClassRecord& Class)
{
  return uint64_t(Class.Lan.QueuedBytes()) +
         uint64_t(std::max<int64_t>(Class.Bulk.EnqueuedBytes() - Class.Bulk.DequeuedBytes(), 0));
}

} // namespace corvalin
