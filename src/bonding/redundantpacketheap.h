// The receive-side store of one flow: rebuilds packets from their slices
// (repairing one lost slice from the XOR or P slice, two from P and Q),
// holds whole packets in sequence order, hands them out in sequence with
// their compressed IPv4 headers restored, records what arrived for the
// acknowledgements of reliable flows, and lets an unreliable flow skip a
// gap once its oldest held packet has waited the reorder timeout (the longest
// one while the flow's first packet is still missing).
//
// State per sequence number s (s after the last one handed out):
//   nothing -> reassembling (slices arrive) -> held (complete) -> handed out
//   reassembling -> dropped when a whole copy arrives or s is skipped.
// Reliable flows (the last packet handed out was retransmittable) never
// skip: they wait for the retransmission.
//
// Bounded: what it holds (packets waiting in sequence, reassemblies and
// their slice records) stays within its byte limit; a packet or slice that
// would pass it is dropped (and, for a reliable flow, not acknowledged, so
// it comes again), except the one the flow waits for next. What the peer
// sends wrong goes to the engine's rate-limited logs (SetFaultLogs); a heap
// without them logs directly (tests and tools).
#pragma once

#include "bonding/ackrecord.h"
#include "bonding/ipv4headercompression.h"
#include "bonding/packetheap.h"
#include "bonding/peerfaultlogs.h"
#include "bonding/reorderstatistics.h"
#include "bonding/reordertimeout.h"
#include "bonding/rscoder.h"
#include "foundation/hashdictionaries.h"
#include "foundation/monotonicclock.h"
#include "routingcore/tunnelheader.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace corvalin
{

// Release reasons (packets and reassembly records).
inline constexpr int32_t rrWholePacket = 200;
inline constexpr int32_t rrReassemblyPacket = 201;
inline constexpr int32_t rrReassemblyRecord = 8500;
inline constexpr int32_t rrUnfinishedPacket = 900;
inline constexpr int32_t rrUnfinishedRecord = 8000;
inline constexpr int32_t rrRestoreFailed = 901;
inline constexpr int32_t rrRestoreFailedAfterSkip = 902;
inline constexpr int32_t rrAlreadyHeld = 903;
inline constexpr int32_t rrReplacedPacket = 904;
inline constexpr int32_t rrReplacedRecord = 8007;
inline constexpr int32_t rrSliceOfHeldPacket = 905;
inline constexpr int32_t rrSliceOfHeldRecord = 8003;
inline constexpr int32_t rrSkippedPacket = 908;
inline constexpr int32_t rrSkippedRecord = 8008;
inline constexpr int32_t rrHeldLimit = 909;
inline constexpr int32_t rrCompletedRecord = 8002;

// Where a received packet's L3 starts in its data area: room for a restored
// header of up to 80 bytes in front.
inline constexpr uint32_t ReassemblyDataOffset = 80;

class TRedundantPacketHeap : public TPacketHeap
{
public:
  static constexpr int32_t HeldLimit = 256000;
  // Sequence numbers the acknowledgement map covers beyond its base; a
  // packet further ahead is dropped and counted.
  static constexpr uint32_t AckWindow = AckSequenceWindow;
  static constexpr uint32_t MaxSliceBytes = 16384;
  // Enough for a flow of 1 Gbit/s to wait a quarter of a second for a
  // missing packet.
  static constexpr uint64_t DefaultMaxHeldBytes = uint64_t(32) << 20;

  TRedundantPacketHeap(TPacketMemoryCacheManagers* PacketPools,
                       TFragmentedPacketMemoryCacheManagers* FragmentPools,
                       TDictionaryMemoryCacheManagers* DictionaryAllocator, const TClockSource& Clock,
                       uint32_t FirstSequence = 0);
  ~TRedundantPacketHeap() override;

  // One data packet or slice as read from a channel: Payload holds
  // PayloadBytes bytes, of which the header's length field is used.
  void ReceiveTunnelPacket(const TTunnelHeader& Header, const uint8_t* Payload, uint32_t PayloadBytes);
  // The next packet in sequence, restored, or null.
  TPacketBuffer* PopDeliverable();
  // The acknowledgement record (flow identifier left 0); bytes written,
  // never more than Space.
  uint32_t WriteAckRecord(uint8_t* Destination, uint32_t Space);

  // Where deliveries, waits, skips and duplicates are counted (none when
  // null).
  void SetStatistics(TReorderStatistics* Statistics) { FStatistics = Statistics; }
  void SetFaultLogs(TPeerFaultLogs* Faults) { FFaults = Faults; }
  void SetMaxHeldBytes(uint64_t Bytes) { FMaxHeldBytes = Bytes; }
  // Block bytes held: packets in sequence order, reassemblies and their
  // slice records.
  uint64_t HeldBytes() const { return Bytes() + FReassemblyBytes; }
  // Packets and slices dropped at the byte limit.
  uint64_t HeldLimitDrops() const { return FHeldLimitDrops; }
  bool Waiting() const { return FWaiting; }
  int32_t ReorderTimeout() const { return FReorderTimeout; }
  uint64_t OutOfWindowDrops() const { return FOutOfWindowDrops; }
  int32_t ReassemblyCount() const { return int32_t(FReassemblies.Count()); }

private:
  bool PushPacket(TPacketBuffer* Packet);
  TPacketBuffer* PopAfterReorderTimeout();
  TPacketBuffer* SkipToHead();
  void DropReassembly(uint32_t Seq, int32_t RecordReason, int32_t PacketReason);
  void ReceiveSlice(const TTunnelHeader& Header, const uint8_t* Payload);
  bool Repair(TPacketFragment* Record);
  bool RestorePacket(TPacketBuffer* Packet);
  void MarkReceived(uint32_t Seq, uint16_t Bits);
  // Moves the map's base past the last packet handed out; false when
  // nothing of the map is left.
  bool AdvanceMapBase();
  // Takes a packet for Bytes of data at ReassemblyDataOffset; null when the
  // pools cannot give one that large.
  TPacketBuffer* TakePacket(const TTunnelHeader& Header, uint32_t Bytes, int32_t Reason);
  void FillFromHeader(TPacketBuffer* Packet, const TTunnelHeader& Header, uint32_t Size);
  bool IsHeld(uint32_t Seq) const;
  // Room for Bytes more: always for the packet the flow waits for next.
  bool HasRoom(uint32_t Seq, uint64_t Bytes);
  // Bytes a reassembly takes from the pools: its packet and its record.
  uint64_t ReassemblyBytes(const TPacketFragment* Record) const;
  // Through the engine's log of the reason, else directly.
  template <typename... TArgs>
  void Report(TRateLimitedLog TPeerFaultLogs::*Reason, std::string_view Code, const TArgs&... Details)
  {
    if (FFaults == nullptr)
      LogInternalErrorFmt(Code, Details...);
    else
      (FFaults->*Reason).Count(": ", Details...);
  }

  TFragmentedPacketMemoryCacheManagers* FFragmentPools;
  TIntegerDictionary FReassemblies; // sequence number -> TPacketFragment
  TIntegerDictionary FHeld;         // sequence number -> TPacketBuffer
  const TClockSource& FClock;
  TRSCoder FCoder;
  std::vector<uint16_t> FSliceMap;
  uint64_t FCreationTime;
  uint64_t FWindowStart;
  TIPv4HeaderContext FHeaderContext;
  TReorderTimeoutEstimator FEstimator;
  uint32_t FMapBase = 0;
  int32_t FReorderTimeout = 50;
  int32_t FWindowMaxDelay = 0;
  bool FInitial = true;
  bool FMapEnabled = true;
  bool FWaiting = false;
  bool FTooManyReported = false;
  uint64_t FOutOfWindowDrops = 0;
  uint64_t FLastWindowDropLog = 0;
  uint64_t FReassemblyBytes = 0;
  uint64_t FMaxHeldBytes = DefaultMaxHeldBytes;
  uint64_t FHeldLimitDrops = 0;
  TReorderStatistics* FStatistics = nullptr;
  TPeerFaultLogs* FFaults = nullptr;
};

} // namespace corvalin
