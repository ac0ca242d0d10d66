#include "bonding/retransmissionsending.h"

#include "bonding/bondingsweep.h"
#include "bonding/receivingflowidmanager.h"
#include "tests/bonding/egressfixture.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

class RetransmissionSendingTest : public ::testing::Test, public test::TEgressFixture
{
protected:
  // One reliable packet of the flow, encoded; its piece is kept for resending.
  std::vector<uint8_t> SendReliable(uint16_t Port, size_t Payload = 100)
  {
    TPacketBuffer* P = test::MakeFlowPacket(Pools, test::EgressUDPPacket(Port, Payload));
    TBondingFlowSender* S = nullptr;
    bool IsNew = false;
    EXPECT_TRUE(Senders.GetOrCreateSender(P, true, 0, S, IsNew));
    uint32_t Slices = 1;
    uint32_t Piece = 0;
    std::vector<uint8_t> Out(65536);
    EXPECT_TRUE(S->EncodePacket(P, Slices, 0, true, 0, Out.data(), uint32_t(Out.size()), Piece));
    Pools.FreePacket(P, 0);
    Out.resize(Piece);
    return Out;
  }
  TPacketFlow* FlowOf(uint16_t Port, int32_t Class)
  {
    TPacketBuffer* P = test::MakeFlowPacket(Pools, test::EgressUDPPacket(Port, 100));
    TPacketFlow* F = test::AddEgressFlow(Flows, P->Hash, Class);
    Pools.FreePacket(P, 0);
    return F;
  }
  // The receiving side of one reliable piece of flow Port, delivered: an
  // acknowledgement is owed once the pause is over.
  void ReceiveOne(TReceivingFlowIDManager& Receivers, uint16_t Port)
  {
    const std::vector<uint8_t> Piece = SendReliable(Port);
    TTunnelHeader H;
    const uint32_t HL = ReadTunnelHeader(Piece.data(), H);
    Receivers.ReceiveSlice(H, Piece.data() + HL, uint32_t(Piece.size()) - HL);
    while (TPacketBuffer* P = Receivers.PopDeliverablePacket(H.FlowID))
      Pools.FreePacket(P, 0);
    Clock.Advance(100);
  }
  void MakeDue()
  {
    Clock.Advance(1000 + TRetransmissionManager::AckPause);
    Senders.CollectDueRetransmissions();
  }

  TRetransmissionSending Sending{Flows};
};

TEST_F(RetransmissionSendingTest, TheCreditMustExceedThePiece)
{
  const uint8_t Piece[100] = {};
  struct TCase
  {
    uint32_t Credit;
    bool Sent;
  };
  for (const TCase& C : {TCase{101, true}, TCase{100, false}, TCase{99, false}})
  {
    TTrafficClassRecord& Class = MakeClass(pmNone);
    AddChannel(100000);
    Class.Credit = C.Credit;
    EXPECT_EQ(Sending.SendOnClassChannel(*Group, ClassID, Piece, 100, 1), C.Sent) << C.Credit;
    if (C.Sent)
    {
      EXPECT_EQ(Class.Credit, 1u);
      EXPECT_EQ(Channels.back().Credit, 100000u - 100);
      EXPECT_EQ(Sockets.back().Kinds.back(), TRetransmissionSending::WriteKind);
      EXPECT_EQ(Class.Heap.GetCount(), 1) << "the used channel is back for the class's next packet";
    }
  }
  test::TCaptureLog Log;
  EXPECT_FALSE(Sending.SendOnClassChannel(*Group, 99, Piece, 100, 2));
  ASSERT_EQ(Log.Messages().size(), 1u);
  EXPECT_NE(Log.Messages()[0].find("AF4364CACEF12123; Message: TrafficClassID: 99 2"), std::string::npos)
      << Log.Messages()[0];
}

// The main loop sends an acknowledgement on nearly every pass, and the
// sweep refills the heaps only once a millisecond: a channel that carried one
// must stay the class's channel, or the class's packets wait or spill onto
// slower channels until the sweep.
TEST_F(RetransmissionSendingTest, AChannelThatCarriedAPieceStillCarriesTheClassBeforeTheSweep)
{
  const uint8_t Piece[100] = {};
  struct TCase
  {
    const char* Name;
    uint32_t ChannelCredit; // before the piece
    bool PacketSent;        // the class's next packet, before any sweep
  };
  for (const TCase& C :
       {TCase{"credit left", 100000, true},
        TCase{"less than a full packet left", TConnectedTunnelInterface::FullPacketCredit + 99, false}})
  {
    TTrafficClassRecord& Class = MakeClass(pmNone, 1);
    TConnectedTunnelInterface& CH = AddChannel(C.ChannelCredit);
    ASSERT_TRUE(Sending.SendOnClassChannel(*Group, ClassID, Piece, 100, 2)) << C.Name;
    Queue(7, 200);
    Scheduler.RunEgressScheduler(*Group, Senders);
    EXPECT_EQ(Sockets.back().Writes.size(), C.PacketSent ? 2u : 1u) << C.Name;
    EXPECT_EQ(Class.Heap.GetCount(), C.PacketSent ? 1 : 0) << C.Name;
    EXPECT_EQ(CH.Credit, C.ChannelCredit - 100 - (C.PacketSent ? Sockets.back().Writes.back().size() : 0))
        << C.Name;
  }
}

TEST_F(RetransmissionSendingTest, RejectedChannelsAreKeptOnlyWhenTheyMayCarryTheClass)
{
  struct TCase
  {
    const char* Name;
    int32_t Channels;  // usable channels of the group
    uint32_t Latency;  // of the rejected channel
    uint32_t Credit;   // of the rejected channel
    int32_t HeapAfter; // channels back in the heap
  };
  // Every channel lacks send room; the class allows 5000 ms beyond the
  // fastest channel (20 ms), which is always kept.
  const TCase Cases[] = {
      {"near the fastest: kept", 2, 300, 100000, 2},
      {"far slower: dropped", 2, 9000, 100000, 1},
      {"the only channel: kept however slow", 1, 9000, 100000, 1},
      {"credit short of the piece: dropped", 1, 20, 50, 0},
  };
  const uint8_t Piece[100] = {};
  for (const TCase& C : Cases)
  {
    TTrafficClassRecord& Class = MakeClass(pmNone);
    const auto Add = [&](uint32_t Credit, uint32_t Free, int32_t Latency)
    {
      TConnectedTunnelInterface& CH = AddChannel(Credit, Free);
      States.back().CreditedBandwidthToWAN = 1000;
      States.back().LatestLatency = States.back().AverageLatency = Latency;
      return &CH;
    };
    Add(C.Credit, 10, int32_t(C.Latency));
    if (C.Channels == 2)
      Add(100000, 0, 20);
    Group->UpdateChannelTotals();
    ASSERT_EQ(Group->Totals().ActiveCount, C.Channels);
    EXPECT_FALSE(Sending.SendOnClassChannel(*Group, ClassID, Piece, 100, 1)) << C.Name;
    EXPECT_EQ(Class.Heap.GetCount(), C.HeapAfter) << C.Name;
  }
}

TEST_F(RetransmissionSendingTest, CapacityIsTheSmallestLimit)
{
  TTrafficClassRecord& Class = MakeClass(pmNone);
  AddChannel(20000, 12000);
  Class.Credit = 50000;
  EXPECT_EQ(Sending.GetClassSendCapacity(*Group, ClassID, 64), 12000u);
  Sockets.back().Free = 40000;
  EXPECT_EQ(Sending.GetClassSendCapacity(*Group, ClassID, 64), 20000u);
  Channels.back().Credit = 90000;
  EXPECT_EQ(Sending.GetClassSendCapacity(*Group, ClassID, 64), 32768u);
  Class.Credit = 1000;
  EXPECT_EQ(Sending.GetClassSendCapacity(*Group, ClassID, 64), 1000u);
  EXPECT_EQ(Class.Heap.GetCount(), 1) << "the channel stays in the heap";
  Class.Credit = 64;
  EXPECT_EQ(Sending.GetClassSendCapacity(*Group, ClassID, 64), 32768u) << "minimum not below the credit";
  test::TCaptureLog Log;
  EXPECT_EQ(Sending.GetClassSendCapacity(*Group, 99, 64), 32768u);
  EXPECT_EQ(Log.Messages().size(), 1u);
}

TEST_F(RetransmissionSendingTest, DueRetransmissionsAreSentDroppedDiscardedOrRotated)
{
  MakeClass(pmNone);
  AddChannel(1000000);
  // Port 1: a flow of the class; port 2: a flow without class; port 3: no
  // flow in the table any more.
  const std::vector<uint8_t> First = SendReliable(1);
  SendReliable(2);
  SendReliable(3);
  SendReliable(3);
  FlowOf(1, ClassID);
  FlowOf(2, -1);
  MakeDue();
  ASSERT_EQ(Senders.GetDueRetransmissionCount(), 3);
  test::TCaptureLog Log;
  Sending.SendDueRetransmissions(*Group, Senders);
  ASSERT_EQ(Sockets.back().Writes.size(), 1u);
  EXPECT_EQ(Sockets.back().Writes[0], First);
  EXPECT_EQ(Log.Messages(),
            std::vector<std::string>{"Internal Error - Code 32974324AC23E89A; Message: 1 "
                                     "retransmissions dropped due to missing traffic class ID. "
                                     "PLEASE REPORT TO CORVALIN!"});
  EXPECT_EQ(Senders.GetDueRetransmissionCount(), 0) << "sent, given up and discarded";
  // Only the piece that went out counts, under the channel it took.
  EXPECT_EQ(Group->Statistics.Resends, 1u);
  EXPECT_EQ(Group->Statistics.ResendsByChannel[size_t(Group->Channels().size() - 1)], 1u);
  EXPECT_EQ(Group->Statistics.DescribeResends(TReorderStatistics{}).substr(0, 9), "1 resent ");
}

TEST_F(RetransmissionSendingTest, ASenderThatCannotSendGoesToTheTail)
{
  TTrafficClassRecord& Class = MakeClass(pmNone);
  AddChannel(1000000);
  FlowOf(1, ClassID);
  FlowOf(2, ClassID);
  SendReliable(1, 1300);
  const std::vector<uint8_t> Small = SendReliable(2, 10);
  MakeDue();
  ASSERT_EQ(Senders.GetDueRetransmissionCount(), 2);
  Class.Credit = 200; // enough for the small piece only
  Sending.SendDueRetransmissions(*Group, Senders);
  ASSERT_EQ(Sockets.back().Writes.size(), 1u);
  EXPECT_EQ(Sockets.back().Writes[0], Small);
  EXPECT_EQ(Senders.GetDueRetransmissionCount(), 1) << "the large one waits at the tail";
  // A later pass with credit sends it; no pass looks at more than were due.
  Class.Credit = 100000;
  Class.Heap.PushChannel(&Channels.back());
  Sending.SendDueRetransmissions(*Group, Senders);
  EXPECT_EQ(Sockets.back().Writes.size(), 2u);
  EXPECT_EQ(Senders.GetDueRetransmissionCount(), 0);
}

TEST_F(RetransmissionSendingTest, AcknowledgementsGoOnTheDefaultClass)
{
  MakeClass(pmNone);
  AddChannel(1000000);
  TFragmentedPacketMemoryCacheManagers Fragments;
  TReceivingFlowIDManager Receivers{0, &Pools, &Fragments, &Dictionaries, Clock, &Tick};
  ReceiveOne(Receivers, 4);
  Sending.SendAcknowledgements(*Group, Receivers, ClassID);
  ASSERT_EQ(Sockets.back().Writes.size(), 1u);
  const std::vector<uint8_t>& Ack = Sockets.back().Writes[0];
  ASSERT_GE(Ack.size(), 12u);
  EXPECT_EQ(Ack[2] | (Ack[3] << 8), 0x1) << "a control command";
  EXPECT_EQ(Ack[4], 60);
  // Nothing owed: nothing sent.
  Sending.SendAcknowledgements(*Group, Receivers, ClassID);
  EXPECT_EQ(Sockets.back().Writes.size(), 1u);
}

// A link that dies without a word swallows what it carries until its
// silence is noticed: the acknowledgement also goes on one more channel of
// the class, once, and only on one with the credit and the room.
TEST_F(RetransmissionSendingTest, AnAcknowledgementAlsoGoesOnASecondChannel)
{
  struct TCase
  {
    const char* Name;
    std::vector<uint32_t> Free; // send room of each channel
    size_t Messages;            // acknowledgement messages written in all
  };
  const TCase Cases[] = {
      {"one channel: one message", {1 << 20}, 1},
      {"two channels: a copy on the second", {1 << 20, 1 << 20}, 2},
      {"three channels: one copy only", {1 << 20, 1 << 20, 1 << 20}, 2},
      {"one without room: the copy on the third", {1 << 20, 10, 1 << 20}, 2},
      {"no other channel with room: no copy", {1 << 20, 10}, 1},
  };
  for (const TCase& C : Cases)
  {
    MakeClass(pmNone);
    Sockets.clear();
    States.clear();
    Channels.clear();
    for (const uint32_t free : C.Free)
      AddChannel(1000000, free);
    TFragmentedPacketMemoryCacheManagers Fragments;
    TReceivingFlowIDManager Receivers{0, &Pools, &Fragments, &Dictionaries, Clock, &Tick};
    ReceiveOne(Receivers, 4);
    Sending.SendAcknowledgements(*Group, Receivers, ClassID);
    EXPECT_EQ(TotalWrites(), C.Messages) << C.Name;
    const std::vector<uint8_t>* first = nullptr;
    for (size_t i = 0; i < Sockets.size(); ++i)
    {
      const auto& writes = Sockets[i].Writes;
      EXPECT_LE(writes.size(), C.Free[i] > 10 ? 1u : 0u) << C.Name << ": channel " << i;
      if (writes.empty())
        continue;
      if (first == nullptr)
        first = &writes[0];
      EXPECT_EQ(writes[0], *first) << C.Name << ": the same message";
    }
    EXPECT_EQ(Group->FindClass(ClassID)->Heap.GetCount(), int32_t(C.Free.size()))
        << C.Name << ": every channel stays the class's";
  }
}

} // namespace
} // namespace corvalin

namespace corvalin
{
namespace
{

TEST_F(RetransmissionSendingTest, ADormantClassWithAPieceToResendWakesUp)
{
  TTrafficClassRecord& Class = MakeClass(pmNone);
  AddChannel(1000000);
  FlowOf(1, ClassID);
  const std::vector<uint8_t> Piece = SendReliable(1);
  MakeDue();
  // The class's queues ran empty long ago: no heap, no budget.
  Class.IdleCount = TBondingSweep::DormantIdleCount;
  Class.Heap.Clear();
  Sending.SendDueRetransmissions(*Group, Senders);
  EXPECT_TRUE(Sockets.back().Writes.empty());
  EXPECT_EQ(Class.IdleCount, 0);
  TBondingSweep Sweep;
  Sweep.SweepGroup(*Group, 1);
  Sending.SendDueRetransmissions(*Group, Senders);
  ASSERT_EQ(Sockets.back().Writes.size(), 1u);
  EXPECT_EQ(Sockets.back().Writes[0], Piece);
}

TEST_F(RetransmissionSendingTest, ASenderWithNothingLeftToResendDoesNotHoldUpTheOthers)
{
  MakeClass(pmNone);
  AddChannel(1000000);
  FlowOf(1, ClassID);
  FlowOf(2, ClassID);
  SendReliable(1);
  const std::vector<uint8_t> Second = SendReliable(2);
  MakeDue();
  ASSERT_EQ(Senders.GetDueRetransmissionCount(), 2);
  // The first sender's copies went (acknowledged) after it was queued.
  TBondingFlowSender* First = nullptr;
  ASSERT_TRUE(Senders.FindSender(0, First));
  First->Retransmissions()->DiscardAll();
  Sending.SendDueRetransmissions(*Group, Senders);
  ASSERT_EQ(Sockets.back().Writes.size(), 1u);
  EXPECT_EQ(Sockets.back().Writes[0], Second);
}

} // namespace
} // namespace corvalin
