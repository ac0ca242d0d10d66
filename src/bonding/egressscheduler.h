// The send side of a tunnel group on the routing core thread: packets that
// other threads queued for the group go into their traffic class, and the
// ready classes are served in turn, one packet per class and pass, each
// packet encoded once and written as whole copies or as slices with parity
// onto the channels of its class.
//
// The rule, for the packet p (length L) at the head of class c:
//
//   room(ch)  = min(credit(ch), queue(ch), sndbuf(ch))
//   queue(ch) = max(M x bw(ch), 8192) - unsent(ch),  M = 4 ms (8 ms paced)
//   send p    iff  credit(c) >= L  and  some ch in heap(c) has room(ch) >= L + 46
//   S         = min(max(PreferredNumberOfChannels, #{ch : score(ch) >= mean score}, d),
//                   #{ch in heap(c) : room(ch) >= L + 46})
//   pieces    = min(d, S) whole copies, or S - q data slices + q parity slices
//               (d, q from the class's FEC level), each onto the next channel
//               of heap(c) by score that has room(ch) >= the piece
//   score(ch) = 625 k1(ch) + 25 k2(ch) + k3(ch), the class's three optimisation
//               criteria (0..100 each); equal scores: the fewest pushes first
//   then      credit(c), credit(ch) and queue(ch) shrink by the bytes written
//
// where bw(ch) is the channel's CreditedBandwidthToWAN less a fiftieth of its
// receiving bandwidth (where that leaves something), unsent(ch) what it wrote
// that has not left for the wire (unpaced, plus what its TCP holds in flight
// beyond the link's empty pipe, max(bw, delivery rate) x lowest round trip, and
// one queue's worth), and sndbuf(ch) the free room of its socket's record. The
// sweep (bondingsweep.h) refills every millisecond: credit(ch) += bw(ch) x dt
// (x 0.95 while it sends faster than bw), capped at 250 ms of bw (at least
// 49221 bytes); credit(c) += c's share of 0.99 x the channels' new credit
// (minimum rates first, then up to the mean maximum, then up to each maximum);
// heap(c) = the active channels usable for c with min(credit, queue) >= 1546.
// Parity needs q + 2 channels in heap(c); with fewer the packet goes as whole
// copies, and a class without compliant channels may send on any channel where
// its settings say so.
//
// Pass:   serve every ready class once (a class that is requeued ends the
//         pass when it comes round again); passes go on while the last
//         packet of a pass went out, at most until 1 MiB of packets has been
//         looked at in the call.
// Class:  ready -> served: sent (requeued while still ready) | no credit
//         (left for the sweep to ready) | no channel room (requeued).
#pragma once

#include "bonding/channelpriorityqueue.h"
#include "bonding/trafficclassrecord.h"
#include "routingcore/droptable.h"
#include "routingcore/ownedpacket.h"

#include <cstdint>

namespace corvalin
{

class TConnectedTunnelInterfaceGroup;
class TPacketFlowManager;
class TPacketMemoryCacheManagers;
class TSendingFlowIDManager;
class TTunnelPacketSink;

// Data pieces, parity pieces and whether whole copies are sent, per FEC level.
struct TPieceLayout
{
  uint32_t Data;
  uint32_t Parity;
  bool Whole;
};
TPieceLayout ParityModeLayout(TParityMode Mode);

// The channel choice for one packet.
struct TEgressChoice
{
  bool Send = true;
  // No channel in the token queue had room: try the class again later,
  // without the adjustment.
  bool NoRoom = false;
  uint32_t Channels = 0; // S
  TPieceLayout Layout{1, 0, false};
};

// Per-packet overhead a channel must have room for beside the packet.
inline constexpr uint32_t EgressPacketOverhead = 46;

// Tokens: filled from the class heap; HeapCount: channels in the class heap;
// Compliant: the class's compliant channels of the last sweep.
TEgressChoice ChooseEgressChannels(TLowestChannelTokenQueue& Tokens, uint32_t HeapCount,
                                   const TTrafficClassSettings& Settings, uint32_t PacketLength,
                                   uint32_t Compliant);

// Release reasons of packets this stage drops.
enum TEgressReleaseReason : int32_t
{
  erEncoded = 83,
  erClassMissing = 84,
  erNoFlow = 85,
  erQueuedClassMissing = 90,
  erQueuedNoFlow = 91,
};

inline constexpr TDropReason EgressReleases[] = {
    {erEncoded, "Encoded", "encoded into slices for the channels, or no flow sender to number it (logged)"},
    {erClassMissing, "ClassMissing", "its flow's traffic class is gone"},
    {erNoFlow, "NoFlow", "its flow is gone"},
    {erQueuedClassMissing, "QueuedClassMissing",
     "queued by another thread; its class is gone or its queue full"},
    {erQueuedNoFlow, "QueuedNoFlow", "queued by another thread; its flow is gone"},
};

class TEgressScheduler
{
public:
  static constexpr uint32_t MaxBytesPerCall = 1048576;
  static constexpr uint32_t EncodeBufferBytes = 65536;
  static constexpr uint32_t WriteKindSlice = 18;
  static constexpr uint32_t WriteKindCopy = 19;

  TEgressScheduler(TPacketFlowManager& Flows, TPacketMemoryCacheManagers& Pools);

  // The packets of the group's intake queue into their class queues; a TCP
  // reset whose flow is gone is routed again through Router first.
  void TakeQueuedGroupPackets(TConnectedTunnelInterfaceGroup& Group);
  void SetResetRouter(TTunnelPacketSink* Router) { FResetRouter = Router; }
  // Serves the group's ready classes; returns the bytes of the packets
  // looked at.
  uint32_t RunEgressScheduler(TConnectedTunnelInterfaceGroup& Group, TSendingFlowIDManager& Senders);
  const TDropTable& Releases() const { return FReleases; }

private:
  void Release(TOwnedPacket Packet, TEgressReleaseReason Reason);

  // The packet is encoded and released; false when nothing of it was
  // written.
  bool SendPacket(TConnectedTunnelInterfaceGroup& Group, TTrafficClassRecord& Class,
                  TSendingFlowIDManager& Senders, TOwnedPacket Packet, TEgressChoice Choice);
  void Written(TTrafficClassRecord& Class, TConnectedTunnelInterface& Channel, uint32_t Bytes,
               const char* Error);

  TPacketFlowManager& FFlows;
  TPacketMemoryCacheManagers& FPools;
  TTunnelPacketSink* FResetRouter = nullptr;
  TDropTable FReleases{"Egress", EgressReleases};
  TLowestChannelTokenQueue FTokens;
  uint8_t FEncoded[EncodeBufferBytes];
};

} // namespace corvalin
