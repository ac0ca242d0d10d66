// The send side of a tunnel group on the routing core thread: packets that
// other threads queued for the group go into their traffic class, and the
// ready classes are served in turn, one packet per class and pass, each
// packet encoded once and written as whole copies or as slices with parity
// onto the channels of its class.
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

private:
  // False when nothing of the packet was written.
  bool SendPacket(TConnectedTunnelInterfaceGroup& Group, TTrafficClassRecord& Class,
                  TSendingFlowIDManager& Senders, TPacketBuffer* Packet, TEgressChoice Choice);
  void Written(TTrafficClassRecord& Class, TConnectedTunnelInterface& Channel, uint32_t Bytes,
               const char* Error);

  TPacketFlowManager& FFlows;
  TPacketMemoryCacheManagers& FPools;
  TTunnelPacketSink* FResetRouter = nullptr;
  TLowestChannelTokenQueue FTokens;
  uint8_t FEncoded[EncodeBufferBytes];
};

} // namespace corvalin
