// Slices and whole packets of one flow arrive from the peer in any order,
// length and count: reassembly, repair, ordering, header restoration and
// the acknowledgement record must stay inside their buffers.
// Input: records of [kind][sequence][slice byte][length/4][bytes...]; kind
// bit 0 slice, bit 1 retransmittable, bit 2 headers compressed, bits 3-7
// milliseconds to advance the clock by.
#include "bonding/redundantpacketheap.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "tests/support/manualclock.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  static TPacketMemoryCacheManagers Pools(0, 0);
  static TFragmentedPacketMemoryCacheManagers Fragments;
  static TDictionaryMemoryCacheManagers Dictionaries;
  TManualClock Clock(1000);
  {
    TRedundantPacketHeap Heap(&Pools, &Fragments, &Dictionaries, Clock);
    size_t Pos = 0;
    while (Pos + 4 <= Size)
    {
      const uint8_t Kind = Data[Pos];
      TTunnelHeader H;
      H.HasSequence = true;
      H.Sequence = Data[Pos + 1];
      H.HasSliceInfo = Kind & 1;
      H.SliceIndex = Data[Pos + 2] & 0x0F;
      H.SliceCount = Data[Pos + 2] >> 4;
      H.Retransmittable = Kind & 2;
      H.HeaderCompressed = Kind & 4;
      H.PayloadLength = uint32_t(Data[Pos + 3]) * 4;
      Clock.Advance(Kind >> 3);
      Pos += 4;
      const size_t Available = Size - Pos;
      // The payload in a block of its own exact size.
      std::vector<uint8_t> Payload(Data + Pos,
                                   Data + Pos + (H.PayloadLength < Available ? H.PayloadLength : Available));
      Heap.ReceiveTunnelPacket(H, Payload.data(), uint32_t(Payload.size()));
      Pos += Payload.size();
      while (TPacketBuffer* P = Heap.PopDeliverable())
        Pools.FreePacket(P, 0);
    }
    std::vector<uint8_t> Record(64);
    Heap.WriteAckRecord(Record.data(), uint32_t(Record.size()));
  }
  return 0;
}
