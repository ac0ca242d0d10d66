/*
 * Turns the slices of one flow into in-order packets that carry the flow's key, and writes the
 * flow's acknowledgement records. A slice goes into the reorder heap, and one deliverable packet
 * at a time is held ready outside it. Taking that packet pulls the next one forward. Writing a
 * record restarts the pause that the constructor first set at random.
 */
#include "bonding/bondingflowreceiver.h"

#include "foundation/randomgenerator.h"

namespace corvalin
{

namespace
{
constexpr int32_t LookAheadFreed = 906;
}

TBondingFlowReceiver::TBondingFlowReceiver(uint32_t FlowID, uint16_t Segment,
                                           TPacketMemoryCacheManagers* PacketPools,
                                           TFragmentedPacketMemoryCacheManagers* FragmentPools,
                                           TDictionaryMemoryCacheManagers* DictionaryAllocator,
                                           const TClockSource& Clock, const TRandomSource& Random,
                                           uint32_t NowTick, uint32_t FirstSequence)
    : LastActivityTick(NowTick), FClock(Clock), FPacketPools(PacketPools),
      FHeap(PacketPools, FragmentPools, DictionaryAllocator, Clock, FirstSequence), FSegment(Segment),
      FFlowID(FlowID)
{
  // Spreads the first records of flows that start together.
  FLastAckTime = uint64_t(Clock.Milliseconds()) + Random.NextInRange(0, uint32_t(AckInterval));
}

TBondingFlowReceiver::~TBondingFlowReceiver()
{
  if (FLookAhead != nullptr)
    FPacketPools->FreePacket(FLookAhead, LookAheadFreed);
}

void TBondingFlowReceiver::FillLookAhead()
{
  FLookAhead = FHeap.PopDeliverable();
  if (FLookAhead == nullptr)
    return;
  // The key is built once, from the first packet in sequence; later packets get the same record
  // stamped without their headers being parsed again.
  if (!FKeyBuilt)
  {
    FKeyRecord = TFlowKeyRecord{};
    BuildFlowKey(FLookAhead->L3, FLookAhead->L4, FKeyRecord.Key, FSegment, FLookAhead->Size);
    FKeyBuilt = true;
  }
  StampFlowKey(*FLookAhead, FKeyRecord);
}

void TBondingFlowReceiver::ReceivePacket(const TTunnelHeader& Header, const uint8_t* Payload,
                                         uint32_t PayloadBytes, uint32_t NowTick)
{
  LastActivityTick = NowTick;
  FHeap.ReceiveTunnelPacket(Header, Payload, PayloadBytes);
  // The latest slice decides: WantsAck stays false while it was not retransmittable, even with an
  // acknowledgement pending.
  FReliable = Header.Retransmittable;
  // Must precede FillLookAhead below, which may build the key from this segment.
  if (Header.HasSegment)
    FSegment = uint16_t(Header.Segment);
  FAckPending = true;
  if (FLookAhead == nullptr)
    FillLookAhead();
}

TPacketBuffer* TBondingFlowReceiver::NextPacket()
{
  if (FLookAhead == nullptr)
    FillLookAhead();
  TPacketBuffer* Result = FLookAhead;
  FLookAhead = nullptr;
  // With packets 5 and 6 deliverable, this call returns 5 and leaves 6 stamped for the next.
  if (Result != nullptr)
    FillLookAhead();
  return Result;
}

uint32_t TBondingFlowReceiver::WriteAckRecord(uint8_t* Destination, uint32_t Space)
{
  const uint32_t Written = FHeap.WriteAckRecord(Destination, Space);
  // An empty result leaves the pause as it was; after a record at 1000 ms the next is due at 1050.
  if (Written > 0)
  {
    FLastAckTime = uint64_t(FClock.Milliseconds());
    PutLE32(Destination, FFlowID);
  }
  FAckPending = false;
  return Written;
}

} // namespace corvalin
