#include "bonding/ipv4headercompression.h"
#include "bonding/packetslicer.h"
#include "bonding/redundantpacketheap.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "foundation/internetchecksum.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace corvalin
{
namespace
{

using TBytes = std::vector<uint8_t>;

TBytes HeapUDPPacket(uint32_t Seq, size_t Payload = 40)
{
  TBytes P = test::IPv4(17, "10.0.0.1", "10.0.0.2", test::UDP(1, 2, Payload));
  for (size_t I = 28; I < P.size(); ++I)
    P[I] = uint8_t(Seq * 7 + I);
  return P;
}

class RedundantPacketHeapTest : public ::testing::Test
{
protected:
  TTunnelHeader Header(uint32_t Seq, uint32_t Length, bool Reliable)
  {
    TTunnelHeader H;
    H.HasFlowID = true;
    H.FlowID = 9;
    H.HasSequence = true;
    H.Sequence = Seq;
    H.PayloadLength = Length;
    H.Retransmittable = Reliable;
    return H;
  }
  void Whole(uint32_t Seq, bool Reliable = false, size_t Payload = 40)
  {
    const TBytes P = HeapUDPPacket(Seq, Payload);
    Heap->ReceiveTunnelPacket(Header(Seq, uint32_t(P.size()), Reliable), P.data(), uint32_t(P.size()));
  }
  // Slices of packet Seq with Parity; Keep says which pieces arrive.
  void Sliced(uint32_t Seq, size_t Payload, uint32_t Count, uint32_t Parity, std::vector<uint32_t> Keep)
  {
    TBytes P = HeapUDPPacket(Seq, Payload);
    TPacketBuffer B{};
    B.L3 = P.data();
    B.Size = uint32_t(P.size());
    TTunnelHeader H = Header(Seq, 0, false);
    TBytes Out(70000);
    uint32_t PieceLength = 0;
    TPacketSlicers Slicer;
    ASSERT_TRUE(Slicer.SlicePacket(B, H, Count, Parity, Out.data(), uint32_t(Out.size()), PieceLength));
    for (uint32_t I : Keep)
    {
      TTunnelHeader Read;
      const uint8_t* Piece = Out.data() + I * PieceLength;
      const uint32_t HeaderLength = ReadTunnelHeader(Piece, Read);
      Heap->ReceiveTunnelPacket(Read, Piece + HeaderLength, PieceLength - HeaderLength);
    }
  }
  // Sequence numbers handed out now, each packet checked and freed.
  std::vector<uint32_t> Drain()
  {
    std::vector<uint32_t> Out;
    while (TPacketBuffer* P = Heap->PopDeliverable())
    {
      // A rebuilt packet keeps the slices' filler until it is trimmed to
      // its IP length.
      const uint32_t Total = uint32_t(P->L3[2] << 8 | P->L3[3]);
      EXPECT_GE(P->Size, Total);
      const TBytes Expected = HeapUDPPacket(P->Seq, Total - 28);
      EXPECT_EQ(TBytes(P->L3, P->L3 + 28), TBytes(Expected.begin(), Expected.begin() + 28)) << P->Seq;
      EXPECT_EQ(TBytes(P->L3 + 28, P->L3 + 68), TBytes(Expected.begin() + 28, Expected.begin() + 68))
          << P->Seq;
      Out.push_back(P->Seq);
      Pools.FreePacket(P, 0);
    }
    return Out;
  }

  TManualClock Clock{1000};
  TPacketMemoryCacheManagers Pools{0, 0};
  TFragmentedPacketMemoryCacheManagers Fragments;
  TDictionaryMemoryCacheManagers Dictionaries;
  std::unique_ptr<TRedundantPacketHeap> Heap =
      std::make_unique<TRedundantPacketHeap>(&Pools, &Fragments, &Dictionaries, Clock);
};

TEST_F(RedundantPacketHeapTest, HandsOutInSequenceAndIgnoresCopies)
{
  Whole(0);
  EXPECT_EQ(Drain(), (std::vector<uint32_t>{0}));
  Whole(3);
  Whole(2);
  Whole(2); // a copy of one held
  EXPECT_TRUE(Drain().empty());
  Whole(1);
  EXPECT_EQ(Drain(), (std::vector<uint32_t>{1, 2, 3}));
  Whole(1); // a copy of one handed out
  EXPECT_TRUE(Drain().empty());
}

TEST(PacketHeapTest, OrderSurvivesTheWrap)
{
  TPacketMemoryCacheManagers Pools{0, 0};
  TPacketHeap Heap(&Pools, 0xFFFFFFFE);
  for (uint32_t Seq : {1u, 0xFFFFFFFFu, 0u, 0xFFFFFFFEu})
  {
    TPacketBuffer* P = Pools.AllocPacket(64, 0);
    P->Seq = Seq;
    ASSERT_TRUE(Heap.Push(P));
  }
  std::vector<uint32_t> Out;
  while (TPacketBuffer* P = Heap.PopNext())
  {
    Out.push_back(P->Seq);
    Pools.FreePacket(P, 0);
  }
  EXPECT_EQ(Out, (std::vector<uint32_t>{0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u}));
}

TEST_F(RedundantPacketHeapTest, SlicesAreRebuiltAndRepaired)
{
  struct TCase
  {
    const char* What;
    uint32_t Count, Parity;
    std::vector<uint32_t> Keep;
  } Cases[] = {
      {"all slices", 3, 0, {2, 0, 1}},
      {"XOR repairs slice 0", 3, 1, {1, 2, 3}},
      {"XOR repairs slice 2", 3, 1, {3, 0, 1}},
      {"P/Q repair slices 1 and 3", 5, 2, {0, 2, 4, 5, 6}},
      {"Q alone repairs slice 4", 5, 2, {6, 0, 1, 2, 3}},
      {"14 slices, P at 14 and Q at 15 repair two", 14, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15}},
  };
  uint32_t Seq = 0;
  for (const auto& C : Cases)
  {
    Sliced(Seq, 1372, C.Count, C.Parity, C.Keep);
    const auto Out = Drain();
    ASSERT_EQ(Out, (std::vector<uint32_t>{Seq})) << C.What;
    EXPECT_EQ(Heap->ReassemblyCount(), 0) << C.What;
    ++Seq;
  }
  // Too few pieces: nothing comes out, the reassembly waits.
  Sliced(Seq, 1372, 5, 2, {0, 1, 5});
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(Heap->ReassemblyCount(), 1);
  // A whole copy replaces it.
  Whole(Seq, false, 1372);
  EXPECT_EQ(Drain(), (std::vector<uint32_t>{Seq}));
  EXPECT_EQ(Heap->ReassemblyCount(), 0);
}

// What a flow holds out of order stays within its byte bound: packets and
// reassemblies past it are dropped (not acknowledged, so a reliable
// sender sends them again), but never the packet the flow waits for.
TEST_F(RedundantPacketHeapTest, HeldBytesStayWithinTheBoundButTheAwaitedPacketAlwaysFits)
{
  TPeerFaultLogs Faults(TClockSource::Real());
  Heap->SetFaultLogs(&Faults);
  Heap->SetMaxHeldBytes(4 * 1792);
  Whole(0, true);
  EXPECT_EQ(Drain(), (std::vector<uint32_t>{0}));
  for (uint32_t Seq = 2; Seq <= 9; ++Seq)
    Whole(Seq, true); // 68-byte packets: blocks of 1792
  EXPECT_EQ(Heap->HeldBytes(), 4u * 1792);
  EXPECT_EQ(Heap->HeldLimitDrops(), 4u);
  Sliced(10, 400, 2, 0, {0}); // a reassembly would pass the bound as well
  EXPECT_EQ(Heap->ReassemblyCount(), 0);
  EXPECT_EQ(Heap->HeldLimitDrops(), 5u);
  EXPECT_EQ(Faults.HeapFull.Total(), 5u);
  // The acknowledgement names what was kept: 2 to 5.
  uint8_t Record[64];
  ASSERT_GT(Heap->WriteAckRecord(Record, sizeof Record), 16u);
  TAckRecordView View;
  ASSERT_TRUE(ReadAckRecord(Record, sizeof Record, View));
  std::vector<uint32_t> Acknowledged;
  ForEachAcknowledgedSlice(View, [&](uint32_t Seq, uint32_t) { Acknowledged.push_back(Seq); });
  EXPECT_EQ(Acknowledged, (std::vector<uint32_t>{2, 3, 4, 5}));
  // Full, the heap still takes the packet it waits for, and the flow moves.
  Whole(1, true);
  EXPECT_EQ(Drain(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Heap->HeldBytes(), 0u);
  for (uint32_t Seq = 6; Seq <= 9; ++Seq)
    Whole(Seq, true);
  EXPECT_EQ(Drain(), (std::vector<uint32_t>{6, 7, 8, 9}));
}

TEST_F(RedundantPacketHeapTest, OversizedSliceIsReportedAndIgnored)
{
  test::TCaptureLog Log;
  TBytes Big(16388, 1);
  TTunnelHeader H = Header(0, 16388, false);
  H.HasSliceInfo = true;
  H.SliceCount = 2;
  H.SliceIndex = 0;
  Heap->ReceiveTunnelPacket(H, Big.data(), uint32_t(Big.size()));
  EXPECT_EQ(Heap->ReassemblyCount(), 0);
  ASSERT_EQ(Log.Messages().size(), 1u);
  EXPECT_NE(Log.Messages()[0].find("Received oversized fragment"), std::string::npos);
}

TEST_F(RedundantPacketHeapTest, UnreliableFlowSkipsAGapAfterTheTimeout)
{
  Whole(0);
  for (uint32_t S = 1; S <= 4; ++S)
    Whole(S);
  EXPECT_EQ(Drain().size(), 5u);
  Whole(6);
  Whole(7);
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(Heap->Waiting());
  Clock.Advance(uint64_t(Heap->ReorderTimeout()) - 1);
  EXPECT_TRUE(Drain().empty());
  Clock.Advance(1);
  EXPECT_EQ(Drain(), (std::vector<uint32_t>{6, 7}));
  Whole(5);
  EXPECT_TRUE(Drain().empty());
}

// The flow's first packet never came (its channel died): an unreliable flow
// goes on after the longest reorder time, a reliable one waits for the
// retransmission.
TEST_F(RedundantPacketHeapTest, ALostFirstPacketHoldsAnUnreliableFlowOnlyForAWhile)
{
  for (const bool Reliable : {false, true})
  {
    SCOPED_TRACE(Reliable);
    Heap = std::make_unique<TRedundantPacketHeap>(&Pools, &Fragments, &Dictionaries, Clock);
    Whole(1, Reliable);
    Whole(2, Reliable);
    Clock.Advance(TReorderTimeoutEstimator::Maximum - 1);
    EXPECT_TRUE(Drain().empty());
    Clock.Advance(1);
    EXPECT_EQ(Drain(), Reliable ? std::vector<uint32_t>{} : (std::vector<uint32_t>{1, 2}));
    Whole(0, Reliable);
    EXPECT_EQ(Drain(), Reliable ? (std::vector<uint32_t>{0, 1, 2}) : std::vector<uint32_t>{});
    // Going on, the unreliable flow's gaps wait its measured time again.
    Whole(4, Reliable);
    Clock.Advance(uint64_t(Heap->ReorderTimeout()));
    EXPECT_EQ(Drain(), Reliable ? std::vector<uint32_t>{} : (std::vector<uint32_t>{4}));
  }
}

TEST_F(RedundantPacketHeapTest, ReliableFlowWaitsForTheRetransmission)
{
  for (uint32_t S = 0; S <= 4; ++S)
    Whole(S, true);
  EXPECT_EQ(Drain().size(), 5u);
  Whole(6, true);
  Whole(7, true);
  Clock.Advance(100000);
  EXPECT_TRUE(Drain().empty());
  Whole(5, true);
  EXPECT_EQ(Drain(), (std::vector<uint32_t>{5, 6, 7}));
}

// The statistics line's counts: at once, after a wait (by its class), the
// skipped gap and every copy that came again.
TEST_F(RedundantPacketHeapTest, CountsWaitsSkipsAndDuplicates)
{
  TReorderStatistics Stats;
  Heap->SetStatistics(&Stats);
  Whole(0);
  Whole(1);
  EXPECT_EQ(Drain().size(), 2u);
  Whole(3); // waits 30 ms for 2
  Clock.Advance(30);
  Whole(2);
  Whole(3); // a copy of one held
  EXPECT_EQ(Drain(), (std::vector<uint32_t>{2, 3}));
  Whole(2); // a copy of one handed out
  Whole(5); // 4 is given up after the reorder timeout
  Clock.Advance(uint64_t(Heap->ReorderTimeout()));
  EXPECT_EQ(Drain(), (std::vector<uint32_t>{5}));
  EXPECT_EQ(Stats.InOrder, 3u);
  EXPECT_EQ(Stats.AfterWait, 2u);
  EXPECT_EQ(Stats.Skipped, 1u);
  EXPECT_EQ(Stats.Duplicates, 2u);
  EXPECT_EQ(Stats.Waits[0], 3u);
  EXPECT_EQ(Stats.Waits[4], 1u); // 20-50 ms
  EXPECT_EQ(Stats.LongestWait,
            uint64_t(Heap->ReorderTimeout()) > 30 ? uint64_t(Heap->ReorderTimeout()) : 30u);
  const std::string Line = Stats.DescribeReceived(TReorderStatistics{});
  EXPECT_NE(Line.find("5 delivered, 3 at once, 2 after "), std::string::npos) << Line;
  EXPECT_NE(Line.find(" 20-50:1 "), std::string::npos) << Line;
  EXPECT_NE(Line.find("skipped 1; duplicates 2"), std::string::npos) << Line;
}

TEST_F(RedundantPacketHeapTest, AcknowledgementRecord)
{
  for (uint32_t S = 0; S <= 9; ++S)
    Whole(S, true);
  Whole(12, true);
  EXPECT_EQ(Drain().size(), 10u);
  uint8_t Record[64];
  std::memset(Record, 0xEE, sizeof Record);
  ASSERT_EQ(Heap->WriteAckRecord(Record, sizeof Record), 20u);
  EXPECT_EQ(TBytes(Record, Record + 14), (TBytes{0, 0, 0, 0, 0x0A, 0, 0, 0, 1, 0, 0, 0, 4, 0}));
  EXPECT_EQ(TBytes(Record + 16, Record + 19), (TBytes{0x02, 0x01, 0x01}));
  // A small space gets a record that fits it.
  EXPECT_LE(Heap->WriteAckRecord(Record, 20), 20u);
}

// A slice the heap did not keep is never acknowledged: its sender would
// drop the copy and the packet could not be completed.
TEST_F(RedundantPacketHeapTest, OnlySlicesInPlaceAreAcknowledged)
{
  auto Slice = [&](uint32_t Index, uint32_t Length)
  {
    TTunnelHeader H = Header(0, Length, true);
    H.HasSliceInfo = true;
    H.SliceCount = 3;
    H.SliceIndex = Index;
    const TBytes Payload(Length, uint8_t(Index));
    Heap->ReceiveTunnelPacket(H, Payload.data(), Length);
  };
  Slice(0, 20);
  Slice(1, 24); // not the length of the packet's other slices
  Slice(3, 20); // parity
  uint8_t Record[64];
  ASSERT_GT(Heap->WriteAckRecord(Record, sizeof Record), 0u);
  TAckRecordView View;
  ASSERT_TRUE(ReadAckRecord(Record, sizeof Record, View));
  std::vector<std::pair<uint32_t, uint32_t>> Acknowledged;
  EXPECT_TRUE(ForEachAcknowledgedSlice(View, [&](uint32_t Seq, uint32_t Index)
                                       { Acknowledged.emplace_back(Seq, Index); }));
  EXPECT_EQ(Acknowledged, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {0, 3}}));
}

TEST_F(RedundantPacketHeapTest, SequenceNumbersFarAheadAreDroppedAndCounted)
{
  test::TCaptureLog Log;
  Whole(0, true);
  EXPECT_EQ(Drain().size(), 1u);
  Whole(TRedundantPacketHeap::AckWindow + 5, true);
  Whole(0x7FFFFFF0u, true);
  EXPECT_EQ(Heap->OutOfWindowDrops(), 2u);
  EXPECT_EQ(Log.Messages().size(), 1u);
  Whole(1, true);
  EXPECT_EQ(Drain(), (std::vector<uint32_t>{1}));
  uint8_t Record[64];
  EXPECT_LE(Heap->WriteAckRecord(Record, sizeof Record), 20u);
}

// A reliable flow's headers compressed by the sender's context come back
// byte for byte, checksums included; packet 0 starts the context as is.
TEST_F(RedundantPacketHeapTest, CompressedHeadersAreRestoredOnTheWayOut)
{
  TIPv4HeaderContext Sender;
  for (uint32_t Seq = 0; Seq < 4; ++Seq)
  {
    TBytes P = HeapUDPPacket(Seq, 40 + Seq);
    P[5] = uint8_t(Seq);
    UpdatePacketChecksums(P.data(), true, true);
    TBytes Wire(80, 0);
    Wire.insert(Wire.end(), P.begin(), P.end());
    uint32_t At = 0;
    const auto Result = CompressIPv4Header(Seq == 0, Wire.data(), uint32_t(Wire.size()), 80, Sender, At);
    ASSERT_EQ(Result, Seq == 0 ? crContextStarted : crCompressed);
    TTunnelHeader H = Header(Seq, uint32_t(Wire.size() - At), true);
    H.HeaderCompressed = true;
    Heap->ReceiveTunnelPacket(H, Wire.data() + At, uint32_t(Wire.size() - At));
    TPacketBuffer* Out = Heap->PopDeliverable();
    ASSERT_NE(Out, nullptr) << Seq;
    EXPECT_EQ(TBytes(Out->L3, Out->L3 + Out->Size), P) << Seq;
    EXPECT_EQ(Out->Flags & thHeaderCompressed, 0u);
    Pools.FreePacket(Out, 0);
  }
}

TEST(ReorderTimeoutTest, StaysWithinItsBounds)
{
  TReorderTimeoutEstimator E;
  E.Reset(50);
  EXPECT_EQ(E.Timeout(), 50);
  for (int32_t I = 0; I < 2000; ++I)
    EXPECT_GE(E.Update(0, 1000), TReorderTimeoutEstimator::Minimum);
  EXPECT_EQ(E.Timeout(), TReorderTimeoutEstimator::Minimum);
  for (int32_t I = 0; I < 200; ++I)
    EXPECT_LE(E.Update(100000, 1), TReorderTimeoutEstimator::Maximum);
  EXPECT_EQ(E.Timeout(), TReorderTimeoutEstimator::Maximum);
  E.Reset(5000);
  EXPECT_EQ(E.Timeout(), TReorderTimeoutEstimator::Maximum);
}

} // namespace
} // namespace corvalin
