// The receive side of one flow identifier: its reorder heap, the next
// in-order packet already taken out and stamped with the flow's key, and
// what the flow owes the sender in acknowledgements.
//
//   created (first slice) -> receiving: every slice sets "acknowledgement
//   pending"; a written record clears it and starts the 50 ms pause before
//   the next one -> freed when idle 31 s or with its manager.
#pragma once

#include "bonding/flowkeyrecord.h"
#include "bonding/redundantpacketheap.h"
#include "foundation/monotonicclock.h"
#include "foundation/priorityqueue.h"
#include "foundation/randomgenerator.h"

#include <cstdint>

namespace corvalin
{

class TBondingFlowReceiver
{
public:
  // Pause between two acknowledgement records of one flow.
  static constexpr uint64_t AckInterval = 50;

  TBondingFlowReceiver(uint32_t FlowID, uint16_t Segment, TPacketMemoryCacheManagers* PacketPools,
                       TFragmentedPacketMemoryCacheManagers* FragmentPools,
                       TDictionaryMemoryCacheManagers* DictionaryAllocator, const TClockSource& Clock,
                       const TRandomSource& Random, uint32_t NowTick, uint32_t FirstSequence = 0);
  // The look-ahead packet goes back to the pools; the heap frees the rest.
  ~TBondingFlowReceiver();
  TBondingFlowReceiver(const TBondingFlowReceiver&) = delete;
  TBondingFlowReceiver& operator=(const TBondingFlowReceiver&) = delete;

  // One data packet or slice: Payload holds PayloadBytes bytes.
  void ReceivePacket(const TTunnelHeader& Header, const uint8_t* Payload, uint32_t PayloadBytes,
                     uint32_t NowTick);
  // The next packet in sequence, stamped, now the caller's; or null.
  TPacketBuffer* NextPacket();
  // Bytes written (0: nothing); clears the pending flag in every case.
  uint32_t WriteAckRecord(uint8_t* Destination, uint32_t Space);
  bool AckDue() const { return uint64_t(FClock.Milliseconds()) >= FLastAckTime + AckInterval; }
  bool WantsAck() const { return FReliable && FAckPending; }

  uint32_t FlowID() const { return FFlowID; }
  bool Reliable() const { return FReliable; }
  bool KeyBuilt() const { return FKeyBuilt; }
  const TFlowKeyRecord& KeyRecord() const { return FKeyRecord; }
  TRedundantPacketHeap& Heap() { return FHeap; }
  uint64_t LastAckTime() const { return FLastAckTime; }

  // The manager's bookkeeping.
  uint32_t LastActivityTick;
  uint64_t ReorderDeadline = 0;
  TPriorityQueueNode* TimeoutNode = nullptr;

private:
  void FillLookAhead();

  const TClockSource& FClock;
  TPacketMemoryCacheManagers* FPacketPools;
  TFlowKeyRecord FKeyRecord{};
  TRedundantPacketHeap FHeap;
  TPacketBuffer* FLookAhead = nullptr;
  uint64_t FLastAckTime;
  uint16_t FSegment;
  uint32_t FFlowID;
  bool FKeyBuilt = false;
  bool FReliable = false;
  bool FAckPending = false;
};

} // namespace corvalin
