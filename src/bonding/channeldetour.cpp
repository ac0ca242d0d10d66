/*
 * Works out how many bytes a class must have waiting before a slower channel is worth using. Add
 * collects the class's channels and tracks the lowest round trip, DetourBytes turns that list into
 * a threshold, and Allows compares the waiting bytes with it. An empty list gives a threshold of
 * 0, which lets every channel pass.
 */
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

uint64_t TChannelDetour::DetourBytes(uint32_t RoundTripMs, uint32_t Queued, uint32_t BandwidthKBit) const
{
  if (FCount == 0 || RoundTripMs <= FFastest)
    return 0;
  // With one faster channel of 20 ms and 8000 KBit/s, a channel of 80 ms gives 60 x 8000 / 16 =
  // 30000 bytes; 10000 bytes queued at 1000 KBit/s add 80000.
  uint64_t faster = 0;
  for (int32_t i = 0; i < FCount; ++i)
    if (FLatency[i] < RoundTripMs)
      faster += FBandwidth[i];
  // KBit/s x ms = bits; the gap is half the difference of round trips.
  const uint64_t gap = uint64_t(RoundTripMs - FFastest) * faster / 16;
  // Queued bytes drain in Queued x 8 / bw ms, while the faster channels carry
  // faster / 8 bytes per ms.
  return gap + (BandwidthKBit != 0 ? uint64_t(Queued) * faster / BandwidthKBit : 0);
}

bool TChannelDetour::Allows(const TConnectedTunnelInterface& Channel, uint64_t WaitingBytes) const
{
  return WaitingBytes >= DetourBytes(DetourRoundTrip(Channel), Channel.QueuedBytes, Channel.Bandwidth);
}

uint32_t DetourRoundTrip(const TConnectedTunnelInterface& Channel)
{
  const TTunnelChannelState* state = Channel.Channel();
  if (state == nullptr)
    return Channel.Latency;
  if (state->LatencyFloor != 0)
    return std::max(state->LatencyFloor, uint32_t(std::max(state->UnansweredProbeMs, 0)));
  return uint32_t(std::max(std::min(state->LatestLatency, state->AverageLatency), 0));
}

uint64_t ClassWaitingBytes(TTrafficClassRecord& Class)
{
  // A negative difference of the two counters counts as 0, since the cast would turn it into a
  // huge number.
  return uint64_t(Class.Lan.QueuedBytes()) +
         uint64_t(std::max<int64_t>(Class.Bulk.EnqueuedBytes() - Class.Bulk.DequeuedBytes(), 0));
}

} // namespace corvalin
