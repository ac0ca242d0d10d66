/*
 * Orders packets in a 1-based binary heap held as two parallel arrays, so that sifting compares
 * copied sequence numbers without touching the packets. Push drops late arrivals and sifts the
 * rest up; PopNext and PopSkippingGaps take from position 1 and move FDelivered forward, which in
 * turn decides what Push still accepts. The heap owns a packet from Push until a pop returns it.
 */
#include "bonding/packetheap.h"

namespace corvalin
{

TPacketHeap::TPacketHeap(TPacketMemoryCacheManagers* PacketPools, uint32_t FirstExpected)
    : FPacketPools(PacketPools), FPackets(4, nullptr), FSequences(4, 0), FDelivered(FirstExpected - 1)
{
}

TPacketHeap::~TPacketHeap()
{
  for (uint32_t I = 1; I < FTop; ++I)
    FPacketPools->FreePacket(FPackets[I], rrHeapFreed);
}

void TPacketHeap::Grow()
{
  // By 16 places while small, by a quarter above 64.
  const size_t Length = FPackets.size();
  const size_t NewLength = Length <= 64 ? Length + 16 : Length + Length / 4;
  FPackets.resize(NewLength, nullptr);
  FSequences.resize(NewLength, 0);
}

bool TPacketHeap::Push(TPacketBuffer* Packet)
{
  const uint32_t Seq = Packet->Seq;
  // A sequence number still waiting in the heap passes this test, so duplicates can sit side by
  // side until PopNext meets them.
  if (int32_t(Seq - FDelivered) <= 0)
  {
    FPacketPools->FreePacket(Packet, rrAtOrBelowDelivered);
    return false;
  }
  if (FTop >= FPackets.size())
    Grow();
  uint32_t Pos = FTop++;
  while (Pos > 1 && SequenceBefore(Seq, FSequences[Pos / 2]))
  {
    FPackets[Pos] = FPackets[Pos / 2];
    FSequences[Pos] = FSequences[Pos / 2];
    Pos /= 2;
  }
  FPackets[Pos] = Packet;
  FSequences[Pos] = Seq;
  FBytes += Packet->BlockSize;
  return true;
}

void TPacketHeap::RemoveHead()
{
  // The caller must have saved position 1 first, since other entries are moved over it.
  --FTop;
  if (FTop <= 1)
    return;
  TPacketBuffer* const Last = FPackets[FTop];
  const uint32_t LastSeq = FSequences[FTop];
  uint32_t Pos = 1;
  for (;;)
  {
    uint32_t Child = Pos * 2;
    if (Child >= FTop)
      break;
    if (Child + 1 < FTop && SequenceBefore(FSequences[Child + 1], FSequences[Child]))
      ++Child;
    if (!SequenceBefore(FSequences[Child], LastSeq))
      break;
    FPackets[Pos] = FPackets[Child];
    FSequences[Pos] = FSequences[Child];
    Pos = Child;
  }
  FPackets[Pos] = Last;
  FSequences[Pos] = LastSeq;
}

TPacketBuffer* TPacketHeap::PopNext()
{
  while (FTop > 1)
  {
    const uint32_t Seq = FSequences[1];
    TPacketBuffer* const Packet = FPackets[1];
    if (Seq == FDelivered + 1)
    {
      RemoveHead();
      FBytes -= Packet->BlockSize;
      FDelivered = Seq;
      return Packet;
    }
    if (Seq != FDelivered)
      break;
    RemoveHead();
    FBytes -= Packet->BlockSize;
    FPacketPools->FreePacket(Packet, rrDuplicateAtTop);
  }
  return nullptr;
}

TPacketBuffer* TPacketHeap::PopSkippingGaps(uint32_t& Skipped)
{
  Skipped = 0;
  for (;;)
  {
    if (TPacketBuffer* Packet = PopNext())
      return Packet;
    if (FTop <= 1)
      return nullptr;
    // With 5 delivered and 8 on top, two rounds raise FDelivered to 7 and Skipped to 2, and
    // PopNext then returns 8.
    ++FDelivered;
    ++Skipped;
  }
}

} // namespace corvalin
