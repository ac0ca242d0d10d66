/*
 * Takes packets and slices in the order the channels bring them and turns them into a sequence of
 * parsed packets. Arrivals are first filtered by sequence number against Delivered(); whole
 * packets go to PushPacket, while slices collect in FReassemblies until Repair finds the data
 * complete and then go the same way. PopDeliverable sets FMapEnabled from the flags of each packet
 * it takes in sequence, and that flag decides whether MarkReceived keeps a map and whether a later
 * gap may be skipped. Headers are restored only on handing out, in that order, because the packets
 * share one FHeaderContext.
 */
#include "bonding/redundantpacketheap.h"

#include "bonding/ackrecord.h"
#include "bonding/packetslicer.h"
#include "foundation/log.h"
#include "routingcore/packetparsing.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

constexpr uint32_t PacketLimit = 32768;
constexpr uint32_t SliceIndexLimit = 16; // the slice byte's nibble

// The reorder heap's fields in a fragment block's header.
struct TReassemblyFields
{
  uint32_t Count;    // data slices n
  uint32_t Received; // data slices in place
  uint16_t Mask;     // bit i: data slice i in place
  uint8_t HasP;
  uint8_t HasQ;
  uint64_t FirstArrival;
};
static_assert(sizeof(TReassemblyFields) <= sizeof(TPacketFragment::HeapFields));

TReassemblyFields Fields(const TPacketFragment* R)
{
  TReassemblyFields F;
  std::memcpy(&F, R->HeapFields, sizeof F);
  return F;
}

void SetFields(TPacketFragment* R, const TReassemblyFields& F)
{
  std::memcpy(R->HeapFields, &F, sizeof F);
}

int32_t Key(uint32_t Seq)
{
  return int32_t(Seq);
}

uint32_t HeaderFlags(const TTunnelHeader& H)
{
  return GetTunnelHeaderFlags(H);
}

} // namespace

TRedundantPacketHeap::TRedundantPacketHeap(TPacketMemoryCacheManagers* PacketPools,
                                           TFragmentedPacketMemoryCacheManagers* FragmentPools,
                                           TDictionaryMemoryCacheManagers* DictionaryAllocator,
                                           const TClockSource& Clock, uint32_t FirstSequence)
    : TPacketHeap(PacketPools, FirstSequence), FFragmentPools(FragmentPools),
      FReassemblies(DictionaryAllocator), FHeld(DictionaryAllocator), FClock(Clock), FSliceMap(64, 0)
{
  FMapBase = FirstSequence;
  FCreationTime = uint64_t(FClock.Milliseconds());
  FWindowStart = FCreationTime;
  FEstimator.Reset(50);
}

TRedundantPacketHeap::~TRedundantPacketHeap()
{
  FReassemblies.ResetIterator();
  int32_t Seq;
  void* Value;
  while (FReassemblies.GetNext(Seq, Value))
  {
    auto* R = static_cast<TPacketFragment*>(Value);
    FPacketPools->FreePacket(R->Packet, rrUnfinishedPacket);
    FFragmentPools->FreeFragment(R, rrUnfinishedRecord);
  }
  FReassemblies.Clear();
  FHeld.Clear();
  // The packets still in the heap go in the base's destructor.
}

bool TRedundantPacketHeap::IsHeld(uint32_t Seq) const
{
  return FHeld.Find(Key(Seq)) != nullptr;
}

// Does nothing when the number has no reassembly, so callers need not look first. The byte count
// is lowered before the packet is freed, because ReassemblyBytes reads the packet's BlockSize.
void TRedundantPacketHeap::DropReassembly(uint32_t Seq, int32_t RecordReason, int32_t PacketReason)
{
  void* Value;
  if (!FReassemblies.Extract(Key(Seq), Value))
    return;
  auto* R = static_cast<TPacketFragment*>(Value);
  FReassemblyBytes -= ReassemblyBytes(R);
  FPacketPools->FreePacket(R->Packet, PacketReason);
  FFragmentPools->FreeFragment(R, RecordReason);
}

uint64_t TRedundantPacketHeap::ReassemblyBytes(const TPacketFragment* Record) const
{
  return uint64_t(TFragmentedPacketMemoryCacheManagers::FragmentBlockBytes(Record->Size)) +
         (Record->Packet != nullptr ? Record->Packet->BlockSize : 0);
}

bool TRedundantPacketHeap::HasRoom(uint32_t Seq, uint64_t Bytes)
{
  // The next packet in sequence passes even at the limit: those behind it cannot leave in sequence
  // without it. With 7 delivered, 8 is let in while 9 has to fit.
  if (Seq == Delivered() + 1 || HeldBytes() + Bytes <= FMaxHeldBytes)
    return true;
  ++FHeldLimitDrops;
  if (FFaults != nullptr)
    FFaults->HeapFull.Count(": ", HeldBytes(), " bytes held, sequence number ", Seq, " after ", Delivered());
  return false;
}

TPacketBuffer* TRedundantPacketHeap::TakePacket(const TTunnelHeader& Header, uint32_t Bytes, int32_t Reason)
{
  // The room asked for: the expanded payload of a compressed one, room for
  // restored headers of a header-compressed one; never less than the bytes
  // that are copied in.
  uint32_t Size = Bytes;
  // A compressed payload of 500 bytes that expands to 1400 asks for 1520; one of 100 bytes with a
  // compressed header asks for 140.
  if (Header.HasCompression)
    Size = std::max(Size, uint32_t(Header.UncompressedLength) + 120);
  else if (Header.HeaderCompressed)
    Size = Bytes + 40;
  Size = std::min(Size, PacketLimit);
  if (Bytes + ReassemblyDataOffset > Size + PacketHeadroom)
    return nullptr;
  return FPacketPools->AllocPacket(Size, Reason);
}

// For a sliced packet the header is that of the slice that completed it, while Size covers the
// whole data.
void TRedundantPacketHeap::FillFromHeader(TPacketBuffer* Packet, const TTunnelHeader& Header, uint32_t Size)
{
  Packet->CompressorConfig[0] = Header.HasCompression ? Header.CompressorByte : 0;
  Packet->CompressorConfig[1] = Header.HasCompression ? Header.CompressorReserved : 0;
  Packet->CompressorConfig[2] = Header.HasCompression ? uint8_t(Header.UncompressedLength) : 0;
  Packet->CompressorConfig[3] = Header.HasCompression ? uint8_t(Header.UncompressedLength >> 8) : 0;
  Packet->Flags = HeaderFlags(Header) & ~uint32_t(thSliceInfo);
  Packet->Seq = Header.Sequence;
  Packet->Size = Size;
  Packet->Hash.Segment = Header.HasSegment ? uint16_t(Header.Segment) : 0;
  Packet->MessageProtocol = Header.HasMessageType ? Header.MessageType[0] : 0;
  Packet->MessageSubtype = Header.HasMessageType ? Header.MessageType[1] : 0;
}

void TRedundantPacketHeap::ReceiveTunnelPacket(const TTunnelHeader& Header, const uint8_t* Payload,
                                               uint32_t PayloadBytes)
{
  const uint32_t Seq = Header.Sequence;
  const uint32_t Length = Header.PayloadLength;
  if (Length > PayloadBytes)
    return;
  // The signed difference keeps the order across the wrap of the 32-bit number: with 0xFFFFFFFF
  // delivered, 1 gives 2 and is new, while 0xFFFFFFFF gives 0 and is a duplicate.
  if (int32_t(Seq - Delivered()) < 1)
  {
    if (FStatistics != nullptr)
      ++FStatistics->Duplicates;
    return;
  }
  // The map only covers a window ahead of its base.
  if (FMapEnabled && int32_t(Seq - FMapBase) >= int32_t(AckWindow))
    AdvanceMapBase();
  // While the map is on, the base otherwise moves only in WriteAckRecord and can lag behind the
  // deliveries, so a number is refused only if the move did not help.
  if (FMapEnabled && int32_t(Seq - FMapBase) >= int32_t(AckWindow))
  {
    ++FOutOfWindowDrops;
    const uint64_t Now = uint64_t(FClock.Milliseconds());
    if (FFaults != nullptr)
      FFaults->OutOfWindow.Count(": ", Seq, " base ", FMapBase);
    else if (FOutOfWindowDrops == 1 || Now - FLastWindowDropLog >= 10000)
    {
      FLastWindowDropLog = Now;
      LogFmt(lsWarning, "Sequence number beyond the acknowledgement window dropped: ", Seq, " base ",
             FMapBase, " drops ", FOutOfWindowDrops);
    }
    return;
  }
  if (IsHeld(Seq))
  {
    if (FStatistics != nullptr)
      ++FStatistics->Duplicates;
    DropReassembly(Seq, rrSliceOfHeldRecord, rrSliceOfHeldPacket);
    return;
  }
  if (Header.HasSliceInfo && Header.SliceCount != 0 && Header.SliceCount != TunnelHeaderNoSlice)
  {
    ReceiveSlice(Header, Payload);
    return;
  }
  TPacketBuffer* Packet = TakePacket(Header, Length, rrWholePacket);
  if (Packet == nullptr)
    return;
  if (!HasRoom(Seq, Packet->BlockSize))
  {
    FPacketPools->FreePacket(Packet, rrHeldLimit);
    return;
  }
  FillFromHeader(Packet, Header, Length);
  if (Length != 0) // an empty payload may come without bytes at all
    std::memcpy(Packet->Data() + ReassemblyDataOffset, Payload, Length);
  PushPacket(Packet);
  DropReassembly(Seq, rrReplacedRecord, rrReplacedPacket);
}

// The first slice of a number to arrive, data or parity, opens the reassembly and sizes it for N
// slices of L bytes. Repair is tried after each slice put in place.
void TRedundantPacketHeap::ReceiveSlice(const TTunnelHeader& Header, const uint8_t* Payload)
{
  const uint32_t Seq = Header.Sequence;
  const uint32_t L = Header.PayloadLength;
  const uint32_t N = Header.SliceCount;
  const uint32_t I = Header.SliceIndex;
  if (L > MaxSliceBytes)
  {
    Report(&TPeerFaultLogs::OversizedSlice, "AFEE23823EBA3712", "Received oversized fragment ", L);
    return;
  }
  // Every index the sender produces: data 0 .. n - 1, XOR or P at n, Q at
  // n + 1 (up to 15 with 14 data slices).
  if (I >= SliceIndexLimit || N > MaxDataSlices || I > N + 1 || L == 0)
    return;
  void* Value = nullptr;
  TPacketFragment* R = nullptr;
  if (FReassemblies.TryGetValue(Key(Seq), Value))
    R = static_cast<TPacketFragment*>(Value);
  else
  {
    R = FFragmentPools->AllocFragment(L, rrReassemblyRecord);
    if (R == nullptr)
      return;
    R->Packet = TakePacket(Header, N * L, rrReassemblyPacket);
    if (R->Packet == nullptr || !HasRoom(Seq, ReassemblyBytes(R)))
    {
      FPacketPools->FreePacket(R->Packet, rrReassemblyPacket);
      FFragmentPools->FreeFragment(R, rrReassemblyRecord);
      return;
    }
    R->Packet->ArrivalTime = uint64_t(FClock.Milliseconds());
    // The first slice's arrival is kept in the record as well, because PushPacket overwrites the
    // packet's ArrivalTime.
    SetFields(R, TReassemblyFields{N, 0, 0, 0, 0, R->Packet->ArrivalTime});
    FReassemblies.Add(Key(Seq), R);
    FReassemblyBytes += ReassemblyBytes(R);
  }
  TReassemblyFields F = Fields(R);
  // A slice's place is I * L, so one that disagrees on length or count could land on other slices
  // or past the end of the data. It is dropped and the reassembly stays as it was.
  if (R->Size != L || F.Count != N)
    return;
  // With N = 3, indexes 0 to 2 are data, 3 goes to DataA and 4 to DataB. A repeated slice matches
  // no branch and returns, which keeps Received equal to the bits set in Mask.
  if (I == N + 1 && !F.HasQ)
  {
    std::memcpy(R->DataB, Payload, L);
    F.HasQ = 1;
  }
  else if (I == N && !F.HasP)
  {
    std::memcpy(R->DataA, Payload, L);
    F.HasP = 1;
  }
  else if (I < N && !(F.Mask & (1u << I)))
  {
    std::memcpy(R->Packet->Data() + ReassemblyDataOffset + I * L, Payload, L);
    F.Mask = uint16_t(F.Mask | 1u << I);
    ++F.Received;
  }
  else
    return;
  SetFields(R, F);
  // Only a slice in place is acknowledged: the sender drops its copy on
  // the word, so a slice refused here (no block, a length that does not
  // match) must come again.
  MarkReceived(Seq, uint16_t(1u << I));
  if (!Repair(R))
    return;

  // Rebuilt slices are acknowledged along with those that came, so the sender need not resend
  // them: N = 3 sets bits 0 to 2, the value 7.
  MarkReceived(Seq, uint16_t((1u << N) - 1));
  // Subtracted while the packet is still attached; once it is detached, ReassemblyBytes would
  // leave out its block.
  FReassemblyBytes -= ReassemblyBytes(R);
  TPacketBuffer* Packet = R->Packet;
  R->Packet = nullptr;
  FReassemblies.Remove(Key(Seq));
  FFragmentPools->FreeFragment(R, rrCompletedRecord);
  FillFromHeader(Packet, Header, N * L);
  // PushPacket stamps the time of completion. Going back to the first slice's arrival makes the
  // reorder timeout and the wait statistics include the time spent reassembling.
  if (PushPacket(Packet))
    Packet->ArrivalTime = F.FirstArrival;
}

bool TRedundantPacketHeap::Repair(TPacketFragment* R)
{
  const TReassemblyFields F = Fields(R);
  const uint32_t N = F.Count, L = R->Size;
  if (F.Received == N)
    return true;
  // Parity works on whole 32-bit words.
  if (L % 4 != 0 || F.Received + 2 < N)
    return false;
  uint8_t* Base = R->Packet->Data() + ReassemblyDataOffset;
  uint32_t Missing[2];
  uint32_t MissingCount = 0;
  for (uint32_t I = 0; I < N && MissingCount < 2; ++I)
    if (!(F.Mask & (1u << I)))
      Missing[MissingCount++] = I;
  if (MissingCount == 1 && F.HasP)
  {
    // With N = 3 and slice 1 missing, Blocks holds slices 0 and 2 and then DataA; their XOR is
    // written to the empty place of slice 1.
    const uint8_t* Blocks[MaxDataSlices + 1];
    uint32_t K = 0;
    for (uint32_t I = 0; I < N; ++I)
      if (I != Missing[0])
        Blocks[K++] = Base + I * L;
    Blocks[K++] = R->DataA;
    XorBlocks(Base + Missing[0] * L, Blocks, K, L);
    return true;
  }
  if (!F.HasQ || (MissingCount == 2 && !F.HasP))
    return false;
  for (uint32_t I = 0; I < N; ++I)
    FCoder.SetBlock(int32_t(I), Base + I * L);
  FCoder.SetBlock(int32_t(N), R->DataA);
  FCoder.SetBlock(int32_t(N + 1), R->DataB);
  FCoder.SetBlockCount(int32_t(N + 2));
  FCoder.SetBlockSize(int32_t(L));
  // DataA counts as the second lost block when only one data slice is missing: with N = 4 and
  // slice 2 gone the call is Recover(2, 4).
  return MissingCount == 2 ? FCoder.Recover(int32_t(Missing[0]), int32_t(Missing[1]))
                           : FCoder.Recover(int32_t(Missing[0]), int32_t(N));
}

bool TRedundantPacketHeap::PushPacket(TPacketBuffer* Packet)
{
  const uint64_t Now = uint64_t(FClock.Milliseconds());
  if (FInitial && Now > FCreationTime)
  {
    FEstimator.Reset(int32_t(std::min<uint64_t>(Now - FCreationTime, 1000000)));
    FReorderTimeout = FEstimator.Timeout();
  }
  if (Count() >= HeldLimit)
  {
    if (!FTooManyReported)
    {
      FTooManyReported = true;
      Report(&TPeerFaultLogs::HeapFull, "231978324789A12C", "Too many out of order packets received");
    }
    FPacketPools->FreePacket(Packet, rrHeldLimit);
    return false;
  }
  const uint32_t Seq = Packet->Seq;
  if (IsHeld(Seq))
  {
    FPacketPools->FreePacket(Packet, rrAlreadyHeld);
    return false;
  }
  if (!Push(Packet))
    return false;
  // A whole packet counts as slice 0. The bit is added to those that slices of the same number may
  // have set before.
  MarkReceived(Seq, 1);
  FHeld.Add(Key(Seq), Packet);
  Packet->ArrivalTime = Now;
  return true;
}

// Turns to the reorder timeout only when the next packet in sequence is absent. Null does not mean
// an empty heap: a gap may still be waited for, or a packet whose headers could not be restored
// was freed.
TPacketBuffer* TRedundantPacketHeap::PopDeliverable()
{
  TPacketBuffer* P = PopNext();
  if (P == nullptr)
  {
    FWaiting = FHeld.Count() != 0;
    return FWaiting ? PopAfterReorderTimeout() : nullptr;
  }
  const uint64_t Now = uint64_t(FClock.Milliseconds());
  if (FInitial)
  {
    FWindowMaxDelay = int32_t(std::min<uint64_t>(Now - FCreationTime, 1000000));
    FEstimator.Reset(FWindowMaxDelay);
    FInitial = false;
  }
  else
  {
    const int32_t Delay = int32_t(std::min<uint64_t>(Now - P->ArrivalTime, 1000000));
    FWindowMaxDelay = std::max(FWindowMaxDelay, Delay);
    if (Now - FWindowStart >= 10)
    {
      // The estimator is fed once per window of at least 10 ms. Without a wait it gets the longest
      // delay: 3 and 7 ms over 12 ms give sample 7 and elapsed 12. After a wait it gets this
      // packet's delay alone.
      const int32_t Sample = FWaiting ? Delay : FWindowMaxDelay;
      FEstimator.Update(Sample, int32_t(std::min<uint64_t>(Now - FWindowStart, 1000000)));
      FWindowMaxDelay = 0;
      FWindowStart = Now;
      FWaiting = false;
    }
  }
  FReorderTimeout = FEstimator.Timeout();
  if (FStatistics != nullptr)
    FStatistics->CountDelivery(Now - P->ArrivalTime);
  // Reliability is taken anew from each packet handed out in sequence, so a flow can change its
  // kind; the setting applies to later arrivals and gaps.
  FMapEnabled = (P->Flags & thRetransmittable) != 0;
  FHeld.Remove(Key(P->Seq));
  if (!RestorePacket(P))
  {
    FPacketPools->FreePacket(P, rrRestoreFailed);
    return nullptr;
  }
  return P;
}

TPacketBuffer* TRedundantPacketHeap::PopAfterReorderTimeout()
{
  if (FHeld.Count() == 0 && FReassemblies.Count() == 0)
    return nullptr;
  TPacketBuffer* Head = this->Head();
  if (Head == nullptr)
    return nullptr;
  // Before its first packet an unreliable flow has no reordering measured: it
  // waits the longest reorder time for it, not for ever (a first packet lost
  // with a dead channel would stop the flow until its sender went idle). A
  // reliable one waits for the retransmission.
  if (FInitial ? (Head->Flags & thRetransmittable) != 0 : FMapEnabled)
    return nullptr;
  const uint64_t Now = uint64_t(FClock.Milliseconds());
  const int32_t Timeout = FInitial ? TReorderTimeoutEstimator::Maximum : FReorderTimeout;
  // The wait is measured from the head packet's arrival: with a timeout of 50 ms and an arrival at
  // 1000, a call at 1049 still waits and one at 1050 skips.
  if (Now - Head->ArrivalTime < uint64_t(Timeout))
  {
    FWaiting = true;
    return nullptr;
  }
  TPacketBuffer* P = SkipToHead();
  FWaiting = false;
  if (P == nullptr)
    return nullptr;
  if (FInitial)
  {
    // The wait for a packet that never came measured no reordering: the
    // estimate starts afresh.
    FInitial = false;
    FEstimator = TReorderTimeoutEstimator{};
    FReorderTimeout = FEstimator.Timeout();
    FWindowStart = Now;
    FWindowMaxDelay = 0;
  }
  if (!RestorePacket(P))
  {
    FPacketPools->FreePacket(P, rrRestoreFailedAfterSkip);
    return nullptr;
  }
  return P;
}

TPacketBuffer* TRedundantPacketHeap::SkipToHead()
{
  uint32_t Skipped = 0;
  TPacketBuffer* P = PopSkippingGaps(Skipped);
  if (P == nullptr)
    return nullptr;
  FHeld.Remove(Key(P->Seq));
  // Clears the reassemblies of the numbers passed over and of the packet's own: sequence 14 with 3
  // skipped covers 11 to 14. Comparing with != keeps the loop right across the wrap.
  for (uint32_t S = P->Seq - Skipped; S != P->Seq + 1; ++S)
    DropReassembly(S, rrSkippedRecord, rrSkippedPacket);
  if (FStatistics != nullptr)
  {
    FStatistics->Skipped += Skipped;
    FStatistics->CountDelivery(uint64_t(FClock.Milliseconds()) - P->ArrivalTime);
  }
  return P;
}

bool TRedundantPacketHeap::RestorePacket(TPacketBuffer* P)
{
  uint8_t* Data = P->Data();
  const bool IP = (P->Flags & (thControlCommand | thMessageType)) == 0;
  auto Place = [&](uint32_t Offset)
  {
    P->L3 = Data + Offset;
    P->Ethernet = IP ? P->L3 - 14 : nullptr;
    P->VLANEthernetHeader = IP ? P->L3 - 18 : nullptr;
  };
  // With the engine's logs the parse counts its own failure there.
  auto Parse = [&](const char* Code, const char* Text)
  {
    if (ParsePacketHeaders(P, true, 6125, FFaults != nullptr ? &FFaults->BrokenPacket : nullptr))
      return true;
    if (FFaults == nullptr)
      LogInternalErrorFmt(Code, Text, P->Size, " ", P->BlockSize);
    return false;
  };
  P->IPChecksumPending = 0;
  P->L4ChecksumPending = 0;
  if (!IP)
  {
    Place(ReassemblyDataOffset);
    return Parse("AF2323287ABACC16", "Broken packet received from tunnel ");
  }
  if (!(P->Flags & thHeaderCompressed))
  {
    Place(ReassemblyDataOffset);
    return Parse("AF2323287ABACC15", "Broken packet received from tunnel ");
  }
  P->Flags &= ~uint32_t(thHeaderCompressed);
  uint32_t At = 0;
  bool Summed = false;
  const uint32_t Length = ReassemblyDataOffset + P->Size;
  if (UncompressIPv4Header(P->Seq == 0, Data, Length, ReassemblyDataOffset, FHeaderContext, At, &Summed))
  {
    Place(At);
    // The restored header starts at At, in front of the old data start, so the packet grows by the
    // difference: At = 52 adds 28 bytes.
    P->Size += ReassemblyDataOffset - At;
    // The restore summed both checksums over the datagram as it lies here:
    // summing it again on the way out would only cost a pass over every
    // byte. A payload still compressed (or not all here) is summed once it
    // is restored.
    const bool Later = !Summed || (P->CompressorConfig[0] & 0xF0) != 0;
    P->IPChecksumPending = Later ? -1 : 0;
    P->L4ChecksumPending = Later ? -1 : 0;
    return Parse("AF2323287ABACC13", "Header uncompression failed ");
  }
  // Number 0 alone gets a second chance: if its header could not be restored, its data is parsed
  // as a plain packet where it lies.
  if (P->Seq == 0)
  {
    Place(ReassemblyDataOffset);
    return Parse("AF2323287ABACC14", "Header uncompression failed ");
  }
  Report(&TPeerFaultLogs::BrokenPacket, "AF2323287ABACC12", "Header uncompression failed ", P->Size, " ",
         P->BlockSize);
  return false;
}

void TRedundantPacketHeap::MarkReceived(uint32_t Seq, uint16_t Bits)
{
  // Without acknowledgements the base just follows the latest arrival over an empty map, so that a
  // flow turning reliable starts its window near the current numbers.
  if (!FMapEnabled)
  {
    FMapBase = Seq;
    if (FSliceMap.size() > 64)
      FSliceMap.resize(64);
    std::fill(FSliceMap.begin(), FSliceMap.end(), 0);
    return;
  }
  if (int32_t(Seq - FMapBase) < 0)
  {
    Report(&TPeerFaultLogs::OutOfWindow, "137239A239232342", "Map out of order: ", Seq, " ", FMapBase);
    return;
  }
  const uint32_t Index = Seq - FMapBase;
  if (Index >= AckWindow)
    return; // refused on arrival; kept for the completion of older slices
  // Grows to a multiple of 64 with at least 16 entries to spare: index 64 gives (80 | 63) + 1 =
  // 128, index 120 gives 192.
  if (Index >= FSliceMap.size())
    FSliceMap.resize(((Index + 16) | 63) + 1, 0);
  FSliceMap[Index] = uint16_t(FSliceMap[Index] | Bits);
}

bool TRedundantPacketHeap::AdvanceMapBase()
{
  const uint32_t Delivered = this->Delivered();
  if (int32_t(Delivered - FMapBase) < 0)
    return true;
  // With base 10 and 12 delivered, K is 3: entries 0 to 2 fall away, the base becomes 13 and its
  // entry moves to index 0.
  const uint32_t K = Delivered - FMapBase + 1;
  FMapBase = Delivered + 1;
  if (K >= FSliceMap.size())
  {
    std::fill(FSliceMap.begin(), FSliceMap.end(), 0);
    return false;
  }
  std::copy(FSliceMap.begin() + K, FSliceMap.end(), FSliceMap.begin());
  std::fill(FSliceMap.end() - K, FSliceMap.end(), 0);
  return true;
}

// The entries are written first and the header last, since only then are their number and length
// known. Arrivals that find no space are left out of this record but stay in the map for a later
// one.
uint32_t TRedundantPacketHeap::WriteAckRecord(uint8_t* Destination, uint32_t Space)
{
  constexpr uint32_t Head = 16, LongestEntry = 13;
  if (Space < Head + 4)
    return 0;
  if (!AdvanceMapBase())
    return 0;
  uint32_t Written = 0, Entries = 0, C = 0;
  uint8_t* Map = Destination + Head;
  const uint32_t Length = uint32_t(FSliceMap.size());
  // Stops an entry early rather than pass Space with the padding.
  while (C < Length && Head + Written + LongestEntry + 3 <= Space)
  {
    // An entry is the count of empty places before it, the run length and the mask: a map of 1, 1,
    // 0, 7 becomes (0, 2, 1) and (1, 1, 7).
    uint32_t E = C;
    while (E < Length && FSliceMap[E] == 0)
      ++E;
    if (E >= Length)
      break;
    uint32_t Run = 1;
    while (E + Run < Length && FSliceMap[E + Run] == FSliceMap[E])
      ++Run;
    Written += PutBase128(Map + Written, E - C);
    Written += PutBase128(Map + Written, Run);
    // Zero is free to stand for the full mask, because empty places are skipped above and do not
    // start an entry.
    Written +=
        FSliceMap[E] == 0xFFFF ? PutBase128(Map + Written, 0) : PutBase128(Map + Written, FSliceMap[E]);
    ++Entries;
    C = E + Run;
  }
  const uint32_t Rounded = (Written + 3) & ~3u;
  PutLE32(Destination, 0);
  PutLE32(Destination + 4, FMapBase);
  PutLE32(Destination + 8, Entries);
  PutLE16(Destination + 12, uint16_t(Rounded));
  // Nothing of the buffer's earlier contents goes to the peer.
  PutLE16(Destination + 14, 0);
  std::memset(Map + Written, 0, Rounded - Written);
  return Head + Rounded;
}

} // namespace corvalin
