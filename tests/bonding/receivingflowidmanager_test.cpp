#include "bonding/ackrecord.h"
#include "bonding/receivingflowidmanager.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace corvalin
{
namespace
{

using TBytes = std::vector<uint8_t>;

TBytes UDPPacket(uint32_t Seq)
{
  TBytes P = test::IPv4(17, "10.0.0.1", "10.0.0.2", test::UDP(1000, 2000, 40));
  for (size_t I = 28; I < P.size(); ++I)
    P[I] = uint8_t(Seq + I);
  return P;
}

class ReceivingFlowIDManagerTest : public ::testing::Test
{
protected:
  // A whole packet for the fixture's manager, or for To.
  void Whole(uint32_t FlowID, uint32_t Seq, bool Reliable, TReceivingFlowIDManager* To = nullptr)
  {
    const TBytes P = UDPPacket(Seq);
    TTunnelHeader H;
    H.HasFlowID = H.HasSequence = true;
    H.FlowID = FlowID;
    H.Sequence = Seq;
    H.PayloadLength = uint32_t(P.size());
    H.Retransmittable = Reliable;
    (To != nullptr ? *To : Manager).ReceiveSlice(H, P.data(), uint32_t(P.size()));
  }
  // Slice Index of Count (no parity) of packet Seq, with made-up bytes.
  void Slice(uint32_t FlowID, uint32_t Seq, uint32_t Index, uint32_t Count)
  {
    TBytes P(24, uint8_t(Seq));
    TTunnelHeader H;
    H.HasFlowID = H.HasSequence = H.HasSliceInfo = true;
    H.FlowID = FlowID;
    H.Sequence = Seq;
    H.SliceIndex = Index;
    H.SliceCount = Count;
    H.PayloadLength = uint32_t(P.size());
    H.Retransmittable = true;
    Manager.ReceiveSlice(H, P.data(), uint32_t(P.size()));
  }
  std::vector<uint32_t> Drain(uint32_t FlowID)
  {
    std::vector<uint32_t> Out;
    while (TPacketBuffer* P = Manager.PopDeliverablePacket(FlowID))
    {
      Out.push_back(P->Seq);
      Pools.FreePacket(P, 0);
    }
    return Out;
  }

  TManualClock Clock{5000};
  std::atomic<uint32_t> Tick{1000};
  TPacketMemoryCacheManagers Pools{0, 0};
  TFragmentedPacketMemoryCacheManagers Fragments;
  TDictionaryMemoryCacheManagers Dictionaries;
  TReceivingFlowIDManager Manager{7, &Pools, &Fragments, &Dictionaries, Clock, &Tick};
};

TEST_F(ReceivingFlowIDManagerTest, FirstSliceCreatesTheReceiverAndLaterOnesFindIt)
{
  Whole(3, 0, false);
  EXPECT_EQ(Manager.ReceiverCount(), 1);
  Whole(3, 1, false);
  EXPECT_EQ(Manager.ReceiverCount(), 1);
  Whole(4, 0, false);
  EXPECT_EQ(Manager.ReceiverCount(), 2);
  EXPECT_EQ(Drain(3), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(Drain(4), (std::vector<uint32_t>{0}));
  EXPECT_TRUE(Drain(5).empty());
}

// The packets carry the flow's key built from the first one; the stamp
// leaves the descriptor's own fields as they were.
TEST_F(ReceivingFlowIDManagerTest, DeliveredPacketsCarryTheFlowKeyAndNothingElseChanges)
{
  Whole(3, 0, false);
  Whole(3, 1, false);
  TFlowKeyRecord Key;
  ASSERT_TRUE(Manager.GetFlowKeyByID(3, Key));
  EXPECT_EQ(Key.Key.Family, 4);
  EXPECT_EQ(Key.Key.Protocol, 17);
  EXPECT_EQ(Key.Key.Segment, 7);
  EXPECT_EQ(Key.Key.SourcePort, htons(1000));
  for (uint32_t Seq = 0; Seq < 2; ++Seq)
  {
    TPacketBuffer* P = Manager.PopDeliverablePacket(3);
    ASSERT_NE(P, nullptr);
    EXPECT_TRUE(FlowKeysEqual(P->Hash, Key.Key));
    EXPECT_EQ(P->Seq, Seq);
    EXPECT_EQ(P->Size, UDPPacket(Seq).size());
    EXPECT_EQ(Pools.ClassOfBlockSize(P->BlockSize) >= 0, true);
    EXPECT_EQ(P->KeyRecordTail, 0u);
    Pools.FreePacket(P, 0);
  }
  EXPECT_FALSE(Manager.GetFlowKeyByID(99, Key));
}

struct TAckCase
{
  const char* Name;
  std::vector<uint32_t> Whole;                             // sequence numbers received whole
  std::vector<std::pair<uint32_t, uint32_t>> SlicesOfFour; // (sequence, slice index)
  TBytes Record;                                           // after the flow id
};

TEST_F(ReceivingFlowIDManagerTest, AcknowledgementRecordBytes)
{
  const std::vector<TAckCase> Cases = {
      {"gap of two",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12},
       {},
       {0x0A, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0x02, 0x01, 0x01, 0}},
      {"two runs", {0, 1, 2, 3, 4, 6, 7, 9}, {}, {5, 0, 0,    0,    2,    0,    0,    0,    8, 0,
                                                  0, 0, 0x01, 0x02, 0x01, 0x01, 0x01, 0x01, 0, 0}},
      {"nothing missing", {0, 1, 2}, {}, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"slices", {0}, {{1, 1}, {1, 3}, {2, 1}, {2, 3}, {200, 0}}, {1,    0,    0,    0,    2,    0,    0,
                                                                   0,    8,    0,    0,    0,    0x00, 0x02,
                                                                   0x0A, 0xC5, 0x01, 0x01, 0x01, 0}},
  };
  uint32_t FlowID = 100;
  for (const TAckCase& C : Cases)
  {
    SCOPED_TRACE(C.Name);
    ++FlowID;
    for (uint32_t Seq : C.Whole)
      Whole(FlowID, Seq, true);
    for (auto [Seq, Index] : C.SlicesOfFour)
      Slice(FlowID, Seq, Index, 4);
    Drain(FlowID);
    Clock.Advance(100);
    uint8_t Message[256];
    std::memset(Message, 0xEE, sizeof Message); // unused bytes and padding are written as 0
    const uint32_t Length = Manager.BuildAckMessage(Message, sizeof Message);
    ASSERT_EQ(Length, 12 + 4 + C.Record.size());
    EXPECT_EQ(TBytes(Message, Message + 12), (TBytes{uint8_t(Length - 4), 0, 1, 0, 60, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(GetLE32(Message + 12), FlowID);
    EXPECT_EQ(TBytes(Message + 16, Message + Length), C.Record);
  }
}

TEST_F(ReceivingFlowIDManagerTest, AckMessageNeedsRoomAndTheHeadsPause)
{
  Whole(1, 0, true);
  Whole(2, 0, true);
  Clock.Advance(100); // past the first pause (50 ms plus up to 49 of spread)
  uint8_t Message[64];
  EXPECT_EQ(Manager.BuildAckMessage(Message, 43), 0u);
  EXPECT_EQ(Manager.AckQueueCount(), 2);
  const uint32_t Length = Manager.BuildAckMessage(Message, 44);
  ASSERT_GE(Length, 28u);
  EXPECT_EQ(GetLE32(Message + 8), 1u); // one record fits 44 bytes
  // The pause counts from the last record the flow wrote.
  Manager.BuildAckMessage(Message, sizeof Message);
  EXPECT_EQ(Manager.AckQueueCount(), 0);
  Whole(1, 1, true);
  Whole(2, 1, true);
  Clock.Advance(49);
  EXPECT_EQ(Manager.BuildAckMessage(Message, sizeof Message), 0u);
  Clock.Advance(1);
  const uint32_t Both = Manager.BuildAckMessage(Message, sizeof Message);
  EXPECT_EQ(GetLE32(Message + 8), 2u);
  EXPECT_EQ(Both, 12u + 2 * 20); // packet 1 still held: one entry each
  // Unreliable flows owe nothing.
  Whole(3, 0, false);
  EXPECT_EQ(Manager.AckQueueCount(), 0);
}

TEST_F(ReceivingFlowIDManagerTest, IdleReceiversGoAfter310Ticks)
{
  Whole(1, 0, true);
  Tick += 5;
  Whole(2, 0, false);
  Tick += 304; // flow 1 idle 309 ticks
  Manager.ExpireIdleReceivers();
  EXPECT_EQ(Manager.ReceiverCount(), 2);
  Tick += 1;
  Manager.ExpireIdleReceivers();
  EXPECT_EQ(Manager.ReceiverCount(), 1);
  EXPECT_EQ(Manager.AckQueueCount(), 0); // its owed record went with it
  TFlowKeyRecord Key;
  EXPECT_FALSE(Manager.GetFlowKeyByID(1, Key));
  EXPECT_TRUE(Manager.GetFlowKeyByID(2, Key));
}

TEST_F(ReceivingFlowIDManagerTest, UnreliableGapIsSkippedAfterTheReorderTimeout)
{
  for (uint32_t Seq = 0; Seq < 3; ++Seq)
    Whole(9, Seq, false);
  EXPECT_EQ(Drain(9).size(), 3u);
  Whole(9, 4, false);
  Whole(9, 5, false);
  EXPECT_TRUE(Drain(9).empty());
  EXPECT_EQ(Manager.TimeoutQueueCount(), 1);
  uint32_t FlowID = 0;
  EXPECT_FALSE(Manager.PopExpiredReceiver(FlowID));
  Clock.Advance(2000);
  ASSERT_TRUE(Manager.PopExpiredReceiver(FlowID));
  EXPECT_EQ(FlowID, 9u);
  EXPECT_EQ(Drain(9), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(Manager.TimeoutQueueCount(), 0);
}

TEST_F(ReceivingFlowIDManagerTest, ReliableGapWaits)
{
  Whole(9, 0, true);
  Whole(9, 2, true);
  EXPECT_EQ(Drain(9), (std::vector<uint32_t>{0}));
  Clock.Advance(100000);
  uint32_t FlowID;
  EXPECT_FALSE(Manager.PopExpiredReceiver(FlowID));
  EXPECT_TRUE(Drain(9).empty());
  Whole(9, 1, true);
  EXPECT_EQ(Drain(9), (std::vector<uint32_t>{1, 2}));
}

} // namespace
} // namespace corvalin

namespace corvalin
{
namespace
{

// Each new flow identifier of the peer makes a receiver: at the bound of
// the group (or of the engine's groups together) a new identifier is
// refused and counted, unless the least recently active receiver has been
// silent longer than any sender keeps a flow; the receivers that exist go
// on.
TEST_F(ReceivingFlowIDManagerTest, ReceiversStopAtTheirBoundsAndTheLongSilentMakeRoom)
{
  struct TCase
  {
    const char* Name;
    int32_t PerGroup;
    int32_t Shared;
  };
  for (const TCase& C : {TCase{"group bound", 3, 100}, TCase{"bound of all groups", 100, 3}})
  {
    SCOPED_TRACE(C.Name);
    TReceiverBudget Budget;
    Budget.Max = C.Shared;
    TPeerFaultLogs Faults(TClockSource::Real());
    TReceivingFlowIDManager Group{7, &Pools, &Fragments, &Dictionaries, Clock, &Tick};
    Group.SetLimits(TReceiverLimits{C.PerGroup, TRedundantPacketHeap::DefaultMaxHeldBytes}, &Budget);
    Group.SetFaultLogs(&Faults);
    const auto Send = [&](uint32_t FlowID, uint32_t Seq) { Whole(FlowID, Seq, false, &Group); };
    for (uint32_t Flow = 1; Flow <= 3; ++Flow)
      Send(Flow, 0);
    EXPECT_EQ(Group.ReceiverCount(), 3);
    EXPECT_EQ(Budget.Count, 3);
    Send(4, 0);
    EXPECT_EQ(Group.ReceiverCount(), 3);
    EXPECT_EQ(Group.RefusedSlices(), 1u);
    EXPECT_EQ(Faults.ReceiverRefused.Total(), 1u);
    // The existing flows keep their receivers.
    Send(2, 1);
    Send(3, 1);
    EXPECT_EQ(Group.ReceiverCount(), 3);
    EXPECT_EQ(Group.RefusedSlices(), 1u);
    // Flow 1, silent 19.9 s, may still hear from its sender; at 20 s its
    // sender has given it up, and it makes room.
    Tick += TReceivingFlowIDManager::EvictableIdleTicks - 1;
    Send(2, 2);
    Send(3, 2);
    Send(4, 0);
    EXPECT_EQ(Group.RefusedSlices(), 2u);
    Tick += 1;
    Send(4, 0);
    EXPECT_EQ(Group.RefusedSlices(), 2u);
    EXPECT_EQ(Group.ReceiverCount(), 3);
    EXPECT_EQ(Budget.Count, 3);
  }
}

} // namespace
} // namespace corvalin
