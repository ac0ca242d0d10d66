// A min-heap of one flow's packets by 32-bit sequence number, handing them
// out strictly in sequence. Sequence numbers compare by their signed
// difference, so the order survives the counter's wrap. Packets at or below
// the last one handed out are released on arrival.
#pragma once

#include "routingcore/packetbuffer.h"
#include "routingcore/packetpools.h"

#include <cstdint>
#include <vector>

namespace corvalin
{

// Release reasons of the heap's packets.
inline constexpr int32_t rrHeapFreed = 800;
inline constexpr int32_t rrAtOrBelowDelivered = 801;
inline constexpr int32_t rrDuplicateAtTop = 802;

inline bool SequenceBefore(uint32_t A, uint32_t B)
{
  return int32_t(A - B) < 0;
}

class TPacketHeap
{
public:
  // Delivered starts at FirstExpected - 1.
  TPacketHeap(TPacketMemoryCacheManagers* PacketPools, uint32_t FirstExpected = 0);
  virtual ~TPacketHeap();
  TPacketHeap(const TPacketHeap&) = delete;
  TPacketHeap& operator=(const TPacketHeap&) = delete;

  // False (packet released) when its sequence number is already delivered.
  bool Push(TPacketBuffer* Packet);
  // The packet following the last one handed out, or null; duplicates of the
  // last one at the top are released on the way.
  TPacketBuffer* PopNext();
  // The next packet, skipping missing sequence numbers (counted in Skipped).
  TPacketBuffer* PopSkippingGaps(uint32_t& Skipped);

  uint32_t Delivered() const { return FDelivered; }
  int32_t Count() const { return int32_t(FTop - 1); }
  // The block sizes of the packets it holds.
  uint64_t Bytes() const { return FBytes; }
  TPacketBuffer* Head() const { return FTop > 1 ? FPackets[1] : nullptr; }

protected:
  TPacketMemoryCacheManagers* FPacketPools;

private:
  void Grow();
  void RemoveHead();

  std::vector<TPacketBuffer*> FPackets; // positions 1 .. FTop - 1
  std::vector<uint32_t> FSequences;
  uint32_t FTop = 1;
  uint32_t FDelivered;
  uint64_t FBytes = 0;
};

} // namespace corvalin
