// A flow's packets leave the far end's receiver in order, so a packet sent on a
// channel slower than the class's fastest holds back every packet of the flow
// sent after it until it arrives. Such a channel is worth its extra delay only
// when the packet would otherwise wait as long for the faster channels: when
// the class has at least as many bytes waiting as the faster channels carry
// within the difference. Until then the class waits for its faster channels,
// and a channel whose latency is four times theirs does not set a bulk flow's
// pace.
//
//   rtt(ch)    = the channel's round-trip floor (its lowest sample of the
//                last 30 to 60 s), or the age of its oldest unanswered probe
//                when that is longer; before the first floor, the lower of
//                the latest and the smoothed round trip
//   faster(ch) = sum of bw(f) over the class's usable active channels f with
//                rtt(f) < rtt(ch)
//   detour(ch) = ((rtt(ch) - fastest rtt) / 2 + queued(ch) / bw(ch)) x faster(ch),
//                in bytes; 0 for a channel as fast as the fastest
//   ch takes a packet of the class  iff  waiting bytes of the class >= detour(ch)
//
// The floor, not a recent sample: a link whose queue just emptied is fast
// again at once, while its latest and smoothed round trips still carry the
// queue of the transfer before (so for a second the fast channel looked slower
// than the slow ones and a new transfer started on them). The queue a packet
// meets now is queued(ch), the channel's own send queue. A dead link keeps
// its floor until it counts as silent, but its unanswered probe ages from the
// first probe it swallowed, so it stops holding the class back at once. The sweep lists the class's usable
// active channels every millisecond, credit or not: a fast channel that spent its credit is still the one to
// wait for.
#pragma once

#include <cstdint>

namespace corvalin
{

class TConnectedTunnelInterface;
struct TTrafficClassRecord;

class TChannelDetour
{
public:
  static constexpr int32_t Capacity = 64;

  void Clear()
  {
    FCount = 0;
    FFastest = UINT32_MAX;
  }
  // One usable active channel of the class; beyond the capacity a channel is
  // left out (it then neither sets the fastest latency nor counts as faster).
  void Add(uint32_t LatencyMs, uint32_t BandwidthKBit);
  // The waiting bytes from which a channel of this round trip, with Queued
  // bytes in its send queue at BandwidthKBit, is worth taking.
  uint64_t DetourBytes(uint32_t RoundTripMs, uint32_t Queued = 0, uint32_t BandwidthKBit = 0) const;
  bool Allows(const TConnectedTunnelInterface& Channel, uint64_t WaitingBytes) const;
  int32_t Count() const { return FCount; }

private:
  uint32_t FFastest = UINT32_MAX;
  int32_t FCount = 0;
  uint32_t FLatency[Capacity] = {};
  uint32_t FBandwidth[Capacity] = {};
};

// The test for one packet of a class; without a detour every channel passes.
struct TDetourGate
{
  const TChannelDetour* Detour = nullptr;
  uint64_t WaitingBytes = 0;
  bool Allows(const TConnectedTunnelInterface& Channel) const
  {
    return Detour == nullptr || Detour->Allows(Channel, WaitingBytes);
  }
};

// rtt(ch) of the rule above.
uint32_t DetourRoundTrip(const TConnectedTunnelInterface& Channel);

// The bytes waiting in the class's queues.
uint64_t ClassWaitingBytes(TTrafficClassRecord& Class);

} // namespace corvalin
