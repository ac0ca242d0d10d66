// The send side of one flow in one tunnel: its flow identifier, the
// sequence numbers of its packets, payload compression with a back-off for
// flows that do not compress, IPv4 header compression of reliable flows,
// the tunnel header, slicing with parity, and the copies kept for
// retransmission.
//
// Compression back-off: none active -> an attempt with LZBRSF once the
// next-attempt tick is reached; success makes it active, failure doubles
// the back-off (1, 2, 4 .. 128 ticks). Active -> every packet is tried with
// the asked algorithm; a failure makes none active again.
#pragma once

#include "bonding/flowkeyrecord.h"
#include "bonding/ipv4headercompression.h"
#include "bonding/packetslicer.h"
#include "bonding/payloadcodecs.h"
#include "bonding/peerfaultlogs.h"
#include "bonding/retransmissionmanager.h"
#include "bonding/retransmissiontimer.h"
#include "foundation/memorycachemanager.h"
#include "foundation/monotonicclock.h"
#include "routingcore/tunnelheader.h"

#include <atomic>
#include <cstdint>

namespace corvalin
{

// What a sender shares with its manager and the other senders.
struct TFlowSenderContext
{
  TPacketMemoryCacheManagers* PacketPools;
  TDictionaryMemoryCacheManagers* DictionaryAllocator;
  TPayloadCodecs* Codecs;
  TMemoryCacheManager* RetransmissionPool;
  const TClockSource* Clock;
  const std::atomic<uint32_t>* Tick;
  // The engine's logs of what peers send wrong (none: logged directly).
  TPeerFaultLogs* Faults = nullptr;
  // Where a sender that keeps a copy schedules its retransmission check.
  TRetransmissionTimer* Timer = nullptr;
  // The group's count of copies pushed out by the copy limit (none: not
  // counted).
  uint64_t* PushedOutCopies = nullptr;
};

// A packet is sliced only when it holds at least twice its headers.
inline bool CanSlicePacket(const TPacketBuffer& Packet)
{
  return Packet.Size >= 2 * Packet.L3L4HeaderSize;
}

class TBondingFlowSender
{
public:
  static constexpr uint32_t MaxBackoff = 128;
  static constexpr uint32_t ScratchBytes = 65536;
  static constexpr uint32_t MinCompressedPayload = 16;

  TBondingFlowSender(const TFlowSenderContext& Context, uint32_t FlowID, const TFlowKeyRecord& KeyRecord,
                     uint16_t Segment, uint32_t FirstSequence = 0);
  ~TBondingFlowSender();
  TBondingFlowSender(const TBondingFlowSender&) = delete;
  TBondingFlowSender& operator=(const TBondingFlowSender&) = delete;

  // Writes SliceCount + ParityCount pieces of PieceLength bytes to Output
  // (piece i at i x PieceLength; one piece when SliceCount is 1). Algorithm:
  // 0 none, 1 LZBRSF, 2 LZBRRC. The packet stays the caller's. False, with
  // nothing sent and no number used, when the packet does not fit Output or
  // its own block. With Whole given, a single piece is written once, into
  // the copy kept for its resending where there is one (else to Output), and
  // Whole says where it lies until the next call on this sender.
  bool EncodePacket(TPacketBuffer* Packet, uint32_t& SliceCount, uint32_t ParityCount, bool Reliable,
                    uint32_t Algorithm, uint8_t* Output, uint32_t OutputCapacity, uint32_t& PieceLength,
                    const uint8_t** Whole = nullptr);
  // The offered rate of the current window (restarted every 100 ms).
  uint32_t GetRateKbps();
  void ProcessAckRecord(const TAckRecordView& Record);

  uint32_t FlowID() const { return FFlowID; }
  uint32_t NextSequence() const { return FNextSequence; }
  bool Reliable() const { return FReliable; }
  const TFlowKeyRecord& KeyRecord() const { return FKeyRecord; }
  TRetransmissionManager* Retransmissions() const { return FRetransmissions; }
  uint32_t ActiveAlgorithm() const { return FActiveAlgorithm; }
  uint32_t NextAttemptTick() const { return FNextAttemptTick; }
  uint32_t Backoff() const { return FBackoff; }
  uint64_t OfferedBytes() const { return FOfferedBytes; }
  uint64_t SentBytes() const { return FSentBytes; }

  // The segment this flow names on the tunnel's wire (0: untagged).
  uint16_t WireSegment() const { return FHeader.HasSegment ? uint16_t(FHeader.Segment) : 0; }

  uint32_t LastActivityTick = 0;
  // The carrier's segments generation the wire segment was checked against.
  uint32_t SegmentsGeneration = 0;
  // Replaced by a sender for another wire segment: still answers its
  // acknowledgements and resends until idle, no longer found by its key.
  bool Retired = false;
  // The retransmission timer's bookkeeping.
  uint64_t TimerAt = 0;
  int32_t TimerIndex = -1;

private:
  uint32_t Now() const { return FContext.Tick->load(std::memory_order_relaxed); }
  void CompressPayload(TPacketBuffer* Packet, uint32_t Algorithm);
  bool TryCompress(TPacketBuffer* Packet, uint32_t Algorithm);
  // True when the header went out compressed.
  bool CompressHeader(TPacketBuffer* Packet);
  // Reliable pieces until acknowledged; an unreliable flow's for a short
  // while, for the resend after a channel fell silent.
  void Keep(const uint8_t* Piece, uint32_t Length, uint32_t Slice, bool Reliable);
  TRetransmissionManager* Copies();
  // A reliable flow's sender is looked at when its earliest copy falls due
  // (a recent copy falls due only when a silent channel expedites it).
  void ScheduleResends(bool Reliable);

  TFlowSenderContext FContext;
  TFlowKeyRecord FKeyRecord;
  TRetransmissionManager* FRetransmissions = nullptr;
  TPacketSlicers FSlicer;
  uint64_t FOfferedBytes = 0;
  uint64_t FRateMarkBytes = 0;
  uint64_t FSentBytes = 0;
  uint64_t FRateMarkTime;
  uint32_t FNextSequence = 0;
  uint32_t FFlowID;
  TTunnelHeader FHeader;
  TIPv4HeaderContext FHeaderContext;
  uint32_t FActiveAlgorithm = 0;
  uint32_t FLastAttemptTick = 0;
  uint32_t FNextAttemptTick = 0;
  uint32_t FBackoff = 1;
  bool FReliable = false;
};

} // namespace corvalin
