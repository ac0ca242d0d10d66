/*
 * Drives the egress scheduler against a group whose channels write to recording sockets, from the
 * choice of channels to the bytes written. Packets enter either straight into a class, which the
 * fixture also marks ready, or through the group's own queue, from which TakeQueuedGroupPackets
 * sorts them into classes by their flow. RunEgressScheduler then serves the ready classes, and the
 * tests read the result from socket writes, credits, heap counts and release counters. MakeClass
 * builds a new group, so it comes before AddChannel and Queue, which both look the class up in
 * that group.
 */
#include "bonding/egressscheduler.h"

#include "bonding/bondingengine.h"
#include "tests/bonding/egressfixture.h"
#include "tests/routingcore/droplistcheck.h"

#include "bonding/bondingsweep.h"
#include "bonding/redundantpacketheap.h"

#include "routingcore/tunnelengine.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace corvalin
{
namespace
{

// The test framework builds a new object per test, so pools, flow table, senders and release
// counters start fresh for each test but are shared by the cases a test loops over.
class EgressSchedulerTest : public ::testing::Test, public test::TEgressFixture
{
};

TEST_F(EgressSchedulerTest, ChannelChoiceFollowsTheParityTable)
{
  struct TCase
  {
    // Rooms also sets the number of channels. S is the number of channels chosen; D and P are the
    // data and parity counts of the layout.
    const char* Name;
    TParityMode Mode;
    std::vector<uint32_t> Rooms; // credit per channel
    bool Send;
    bool NoRoom;
    uint32_t S, D, P;
    bool Whole;
  };
  // For the 1000 byte packet used here, a channel needs 1046 bytes of credit to carry it whole:
  // 1045 is refused and 1046 accepted in the last two cases. Whole copies need that room on both
  // channels, so {1000, 5000} sends nothing, yet NoRoom stays false because one channel has room.
  // Double parity on three channels would leave 3 - 2 = 1 data slice, so three whole copies go out
  // instead.
  const TCase Cases[] = {
      {"single parity on two channels: whole copies",
       pmSingleParity,
       {5000, 5000},
       true,
       false,
       2,
       2,
       0,
       true},
      {"single parity on two, no room for the packet",
       pmSingleParity,
       {1000, 5000},
       false,
       false,
       2,
       2,
       0,
       true},
      {"single parity on three: two slices and parity",
       pmSingleParity,
       {5000, 5000, 5000},
       true,
       false,
       3,
       1,
       1,
       false},
      {"double parity on three: given up", pmDoubleParity, {5000, 5000, 5000}, true, false, 3, 3, 0, true},
      {"none on one channel", pmNone, {5000}, true, false, 1, 1, 0, false},
      {"duplicate on three", pmDuplicate, {5000, 5000, 5000}, true, false, 3, 2, 0, true},
      {"quadruplicate on two: as many as there are",
       pmQuadruplicate,
       {5000, 5000},
       true,
       false,
       2,
       2,
       0,
       true},
      {"no channel has room", pmNone, {1045, 100}, false, true, 1, 1, 0, false},
      {"the smallest lacks room: the next carries it", pmNone, {1045, 1046}, true, false, 1, 1, 0, false},
  };
  for (const TCase& C : Cases)
  {
    TTrafficClassRecord& Class = MakeClass(C.Mode);
    // Cleared only after MakeClass has replaced the group, because the previous group's heap
    // points at these channels.
    Channels.clear();
    for (uint32_t Room : C.Rooms)
      AddChannel(Room);
    TLowestChannelTokenQueue Tokens;
    Tokens.FillFromHeap(Class.Heap);
    // The last argument is the number of compliant channels; here all of them count as compliant.
    const TEgressChoice Got = ChooseEgressChannels(Tokens, uint32_t(Class.Heap.GetCount()), Class.Settings,
                                                   1000, uint32_t(C.Rooms.size()));
    EXPECT_EQ(Got.Send, C.Send) << C.Name;
    EXPECT_EQ(Got.NoRoom, C.NoRoom) << C.Name;
    // Without room there is no layout to speak of, so the remaining columns of such a case are not
    // compared.
    if (C.NoRoom)
      continue;
    EXPECT_EQ(Got.Channels, C.S) << C.Name;
    EXPECT_EQ(Got.Layout.Data, C.D) << C.Name;
    EXPECT_EQ(Got.Layout.Parity, C.P) << C.Name;
    EXPECT_EQ(Got.Layout.Whole, C.Whole) << C.Name;
  }
}

// More channels than the slicer cuts data slices for: the packet goes out in
// at most 14 data slices (plus parity) and the rest of the channels wait for
// the next packet. Sent through a reliable class, the second packet's header
// is compressed against the first: the peer's heap must rebuild both.
TEST_F(EgressSchedulerTest, ManyChannelsNeverAskForMoreSlicesThanTheSlicerCuts)
{
  // These counts sit around the cap: 15 channels with double parity leave 13 data slices, the one
  // combination below 14, while 17 without parity would give 17 and is cut to 14.
  for (const uint32_t Count : {15u, 16u, 17u})
    for (const TParityMode Mode : {pmNone, pmSingleParity, pmDoubleParity})
    {
      SCOPED_TRACE(::testing::Message() << Count << " channels, parity mode " << int(Mode));
      TTrafficClassRecord& Class = MakeClass(Mode, int32_t(Count));
      Channels.clear();
      States.clear();
      // TotalWrites and the replay below go over all sockets, so those of the previous combination
      // must be gone.
      Sockets.clear();
      // MakeClass turns guaranteed delivery off, so it is set here, before the first packet is
      // sent.
      Class.Settings.GuaranteedDelivery = true;
      for (uint32_t I = 0; I < Count; ++I)
        AddChannel(1 << 20);
      // The flow table and the senders outlive the replaced group. A port used before would find
      // the flow of an earlier combination instead of adding a new one.
      const uint16_t Port = uint16_t(9400 + Count * 3 + uint32_t(Mode));
      Queue(Port, 1372);
      Queue(Port, 1372);
      Scheduler.RunEgressScheduler(*Group, Senders);

      const uint32_t Parity = Mode == pmSingleParity ? 1 : (Mode == pmDoubleParity ? 2 : 0);
      const uint32_t Data = std::min(Count - Parity, MaxDataSlices);
      ASSERT_EQ(TotalWrites(), 2 * size_t(Data + Parity));
      TFragmentedPacketMemoryCacheManagers Fragments;
      const TManualClock PeerClock{5000};
      TRedundantPacketHeap Peer(&Pools, &Fragments, &Dictionaries, PeerClock);
      // Replays the pieces channel by channel, not packet by packet, so pieces of the second
      // packet reach the peer before the first is complete.
      for (const auto& S : Sockets)
        for (const auto& Piece : S.Writes)
        {
          TTunnelHeader H;
          const uint32_t HeaderLength = ReadTunnelHeader(Piece.data(), H);
          EXPECT_EQ(H.SliceCount, Data);
          Peer.ReceiveTunnelPacket(H, Piece.data() + HeaderLength, uint32_t(Piece.size()) - HeaderLength);
        }
      const std::vector<uint8_t> Sent = test::EgressUDPPacket(Port, 1372);
      for (uint32_t Seq = 0; Seq < 2; ++Seq)
      {
        TPacketBuffer* P = Peer.PopDeliverable();
        ASSERT_NE(P, nullptr) << "packet " << Seq;
        EXPECT_EQ(P->Seq, Seq);
        // Bytes 12 to 19 are the two IPv4 addresses, and the payload starts at 28, after 20 bytes
        // of IPv4 and 8 of UDP header. The other header bytes are not compared.
        EXPECT_EQ(std::vector<uint8_t>(P->L3 + 12, P->L3 + 20), std::vector<uint8_t>(&Sent[12], &Sent[20]));
        EXPECT_EQ(std::vector<uint8_t>(P->L3 + 28, P->L3 + Sent.size()),
                  std::vector<uint8_t>(Sent.begin() + 28, Sent.end()));
        // A popped packet belongs to the caller, who gives it back to the pool.
        Pools.FreePacket(P, 0);
      }
      EXPECT_EQ(Class.Heap.GetCount(), int32_t(Count)) << "every channel goes back";
    }
}

TEST_F(EgressSchedulerTest, NoCompliantChannelsSendOnAnyOrNot)
{
  // Double parity wants three pieces on a heap of four, but only two
  // channels are left to choose from, and none is compliant.
  for (TWhenNoCompliantChannelsAvailable Rule : {ncSendOnAnyChannel, ncDropPackets})
  {
    TTrafficClassRecord& Class = MakeClass(pmDoubleParity, 1);
    Class.Settings.WhenNoCompliantChannelsAvailable = Rule;
    AddChannel(5000);
    AddChannel(5000);
    TLowestChannelTokenQueue Tokens;
    Tokens.FillFromHeap(Class.Heap);
    // The heap count is given as 4 although Tokens holds two channels, and 0 says that none is
    // compliant. Double parity therefore asks for more pieces than there are channels to take
    // them.
    const TEgressChoice Got = ChooseEgressChannels(Tokens, 4, Class.Settings, 1000, 0);
    EXPECT_EQ(Got.Send, Rule == ncSendOnAnyChannel);
    if (Rule == ncSendOnAnyChannel)
    {
      EXPECT_EQ(Got.Channels, 2u);
      // Two channels cannot hold data and two parity slices, so the packet goes whole on both.
      EXPECT_EQ(Got.Layout.Parity, 0u);
      EXPECT_TRUE(Got.Layout.Whole);
    }
  }
}

TEST_F(EgressSchedulerTest, APacketGoesOutAsSlicesWithParityAndUsesCredit)
{
  TTrafficClassRecord& Class = MakeClass(pmSingleParity);
  for (int I = 0; I < 3; ++I)
    AddChannel(100000);
  // Set to a small known value in place of the fixture's 1 << 30, so that the exact use can be
  // checked below.
  Class.Credit = 50000;
  Queue(4000, 1200);
  Queue(4000, 1200); // the second packet: the sender is no longer new
  const uint32_t Bytes = Scheduler.RunEgressScheduler(*Group, Senders);
  // The result counts packet bytes, 1200 of payload plus 28 of headers, not the slices, parity and
  // tunnel headers written for them.
  EXPECT_EQ(Bytes, 2 * 1228u);
  ASSERT_EQ(TotalWrites(), 6u) << "two slices and a parity piece per packet";
  for (const auto& S : Sockets)
  {
    ASSERT_EQ(S.Writes.size(), 2u);
    EXPECT_EQ(S.Kinds[0], TEgressScheduler::WriteKindSlice);
  }
  const uint32_t Piece = uint32_t(Sockets[0].Writes[0].size());
  // Class and channels are both charged for what is written, parity included. The sum relies on
  // all six pieces having the same size.
  EXPECT_EQ(Class.Credit, 50000 - 6 * Piece);
  uint32_t ChannelCredit = 0;
  for (const auto& CH : Channels)
    ChannelCredit += CH.Credit;
  EXPECT_EQ(ChannelCredit, 300000 - 6 * Piece);
  EXPECT_EQ(Class.Heap.GetCount(), 3) << "every channel goes back";
  EXPECT_EQ(Class.IdleCount, 0);
}

// A TCP channel slowed by loss takes bytes into its socket as long as its
// credit lasts, and a flow clocked by that channel never offers more than
// the credit: the class's other channels must take over while the fast one
// has a send queue, and within a sweep no more than its queue room goes to it.
TEST_F(EgressSchedulerTest, AChannelWithAFullSendQueueLeavesTheClassToTheOthers)
{
  TTrafficClassRecord& Class = MakeClass(pmNone, 1);
  // Ranks channels by bandwidth first, so Fast is preferred whenever it is in the heap.
  Class.Heap.Criteria[0] = opBandwidth;
  // Both start without credit and get it from the sweep. The references stay valid because a deque
  // does not move its elements when it grows at the end.
  TConnectedTunnelInterface& Fast = AddChannel(0);
  TConnectedTunnelInterface& Slow = AddChannel(0);
  for (size_t I = 0; I < 2; ++I)
  {
    States[I].CreditedBandwidthToWAN = I == 0 ? 50000 : 20000;
    States[I].LatestLatency = States[I].AverageLatency = 10;
    Channels[I].Bandwidth = uint32_t(States[I].CreditedBandwidthToWAN);
  }
  Group->UpdateChannelTotals();
  TBondingSweep Sweep;
  // A full bucket of credit on both: 250 ms of their bandwidth.
  Sweep.SweepGroup(*Group, 250);
  // 50000 kbit/s is 50000 bits per ms; times 250 ms and divided by 8 that is 1562500 bytes.
  ASSERT_EQ(Fast.Credit, 1562500u);
  const auto sent = [&](size_t Socket)
  {
    uint32_t Bytes = 0;
    for (const auto& W : Sockets[Socket].Writes)
      Bytes += uint32_t(W.size());
    return Bytes;
  };
  const auto run = [&](int Packets)
  {
    // Dropping earlier writes makes sent() and the count below cover this run alone. One write per
    // packet is expected, as the class has no parity.
    for (auto& S : Sockets)
      S.Writes.clear();
    for (int I = 0; I < Packets; ++I)
      Queue(4000, 1400);
    Scheduler.RunEgressScheduler(*Group, Senders);
    EXPECT_EQ(TotalWrites(), size_t(Packets));
  };

  // Fast takes what 4 ms of its bandwidth allows, Slow the rest (its own
  // room holds six).
  const uint32_t Room = 50000 * TBondingSweep::SendQueueMs / 8;
  // Twenty packets of 1428 bytes make 28560 bytes even before tunnel headers, more than the 25000
  // that 4 ms at 50000 kbit/s allow, so some must go to Slow.
  run(20);
  EXPECT_LE(sent(0), Room);
  // Fast is filled to within one full packet of its room, so it is not left early either.
  EXPECT_GT(sent(0), Room - TConnectedTunnelInterface::FullPacketCredit);
  EXPECT_GT(sent(1), 0u);

  // Still all unsent at the next sweep: everything goes to Slow.
  Sockets[0].Unsent = sent(0);
  // The sweep reads the unsent bytes and decides who is in the heap. With less than a full packet
  // of room left, Fast drops out although it still has plenty of credit.
  Sweep.SweepGroup(*Group, 1);
  EXPECT_FALSE(Class.Heap.Contains(&Fast));
  EXPECT_TRUE(Class.Heap.Contains(&Slow));
  // Five packets stay within the six that Slow's own room holds.
  run(5);
  EXPECT_EQ(Sockets[0].Writes.size(), 0u);

  // Drained, Fast is the class's first channel again.
  Sockets[0].Unsent = 0;
  // A drained socket counts only from the next sweep on, which puts Fast back into the heap.
  Sweep.SweepGroup(*Group, 1);
  run(5);
  EXPECT_EQ(Sockets[0].Writes.size(), 5u);
  EXPECT_EQ(Sockets[1].Writes.size(), 0u);
}

TEST_F(EgressSchedulerTest, TwoChannelsCarryWholeCopiesAndShortNewFlowsTooo)
{
  // Two data slices and a parity slice would need three channels; with two, the packet is sent
  // whole on both.
  TTrafficClassRecord& Class = MakeClass(pmSingleParity);
  AddChannel(100000);
  AddChannel(100000);
  Queue(5000, 1200);
  Scheduler.RunEgressScheduler(*Group, Senders);
  for (const auto& S : Sockets)
  {
    ASSERT_EQ(S.Writes.size(), 1u);
    EXPECT_EQ(S.Kinds[0], TEgressScheduler::WriteKindCopy);
  }
  EXPECT_EQ(Sockets[0].Writes[0], Sockets[1].Writes[0]);
  (void)Class;
}

TEST_F(EgressSchedulerTest, TheFirstPacketOfAFlowTooShortToSliceGoesAsCopies)
{
  MakeClass(pmSingleParity);
  for (int I = 0; I < 3; ++I)
    AddChannel(100000);
  // A longer packet on three channels would become two slices and parity, as in the slicing test
  // above.
  Queue(6000, 4); // 32 bytes: less than twice its headers
  Scheduler.RunEgressScheduler(*Group, Senders);
  // Counted over all sockets, since it does not matter which two of the three channels are chosen.
  size_t Copies = 0;
  for (const auto& S : Sockets)
    for (uint32_t Kind : S.Kinds)
      Copies += Kind == TEgressScheduler::WriteKindCopy;
  EXPECT_EQ(Copies, 2u) << "P + 1 whole copies";
}

TEST_F(EgressSchedulerTest, AClassWithoutCreditForItsHeadWaitsForTheSweep)
{
  TTrafficClassRecord& Class = MakeClass(pmNone);
  AddChannel(100000);
  Queue(7000, 1200);
  // One byte short of the 1228 byte packet. The result still reports those bytes, because it
  // counts what the call looked at, not what it sent.
  Class.Credit = 1227;
  EXPECT_EQ(Scheduler.RunEgressScheduler(*Group, Senders), 1228u);
  EXPECT_EQ(TotalWrites(), 0u);
  EXPECT_EQ(Group->ReadyClasses().Count(), 0) << "not requeued: the sweep readies it";
  // Does by hand what the sweep does: enough credit first, then the class goes back on the ready
  // list.
  Class.Credit = 1228;
  Group->ReadyClasses().Push(&Class);
  Scheduler.RunEgressScheduler(*Group, Senders);
  EXPECT_EQ(TotalWrites(), 1u);
}

TEST_F(EgressSchedulerTest, OneCallLooksAtNoMoreThanOneMebibyte)
{
  TTrafficClassRecord& Class = MakeClass(pmNone);
  // The socket space is raised as well: the default of 1 << 20 is less than the 749 packets take,
  // and the limit under test is the one per call.
  AddChannel(1u << 30, 1u << 30);
  for (int I = 0; I < 1000; ++I)
    Queue(8000, 1372); // 1400 bytes each
  const uint32_t Bytes = Scheduler.RunEgressScheduler(*Group, Senders);
  // 748 packets are 1047200 bytes, still below 1048576; the 749th brings the total to 1048600 and
  // ends the call.
  EXPECT_EQ(Bytes, 749u * 1400) << "the pass that crosses 1 MiB is the last";
  EXPECT_EQ(TotalWrites(), 749u);
  EXPECT_EQ(Class.Bulk.Count(), 251);
  EXPECT_EQ(Group->ReadyClasses().Count(), 1) << "still ready for the next call";
}

TEST_F(EgressSchedulerTest, PacketsWithoutFlowOrClassAreReleased)
{
  TTrafficClassRecord& Class = MakeClass(pmNone);
  AddChannel(100000);
  // Pushed into the class directly, because the fixture's Queue would add the missing flow.
  TPacketBuffer* P = test::MakeFlowPacket(Pools, test::EgressUDPPacket(9000, 100));
  Class.Bulk.PushPacket(P);
  Group->ReadyClasses().Push(&Class);
  Scheduler.RunEgressScheduler(*Group, Senders);
  EXPECT_EQ(Class.Bulk.Count(), 0);
  EXPECT_EQ(TotalWrites(), 0u);
  EXPECT_EQ(Scheduler.Releases().Counted(erNoFlow), 1u);

  // Queued from another thread: no flow, or a class the group lacks.
  test::TCaptureLog Log;
  Group->BulkPackets().PushPacket(test::MakeFlowPacket(Pools, test::EgressUDPPacket(9001, 100)));
  TPacketBuffer* Q = test::MakeFlowPacket(Pools, test::EgressUDPPacket(9002, 100));
  // The group has only class 10, so this flow names a class it cannot find.
  test::AddEgressFlow(Flows, Q->Hash, 77);
  Group->BulkPackets().PushPacket(Q);
  Scheduler.TakeQueuedGroupPackets(*Group);
  EXPECT_EQ(Class.Bulk.Count(), 0);
  const auto Lines = Log.Messages();
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_NE(Lines[0].find("BEF3238723CD2983"), std::string::npos) << Lines[0];
  EXPECT_NE(Lines[1].find("TrafficClassID 77"), std::string::npos);
  EXPECT_EQ(Scheduler.Releases().Counted(erQueuedNoFlow), 1u);
  EXPECT_EQ(Scheduler.Releases().Counted(erQueuedClassMissing), 1u);
  // The counters add up over both paths: one release while sending and two while taking queued
  // packets.
  EXPECT_EQ(Scheduler.Releases().Total(), 3u);
}

TEST(EngineDropLists, TheEgressAndTheDeliveryListEveryReasonOnce)
{
  test::ExpectWellFormedDropList("Egress", EgressReleases);
  test::ExpectWellFormedDropList("Tunnel delivery", DeliveryReleases);
}

TEST_F(EgressSchedulerTest, QueuedPacketsJoinTheirClassAndReadyIt)
{
  TTrafficClassRecord& Class = MakeClass(pmNone);
  AddChannel(100000);
  TPacketBuffer* P = test::MakeFlowPacket(Pools, test::EgressUDPPacket(9100, 100));
  test::AddEgressFlow(Flows, P->Hash, ClassID);
  Group->BulkPackets().PushPacket(P);
  Scheduler.TakeQueuedGroupPackets(*Group);
  EXPECT_EQ(Class.Bulk.Count(), 1);
  EXPECT_EQ(Group->ReadyClasses().Count(), 0) << "the ready test is made before the packet is added";
  // Sending starts from the ready list, so a packet in a class that is not on it stays unsent.
  Scheduler.RunEgressScheduler(*Group, Senders);
  EXPECT_EQ(TotalWrites(), 0u);
}

// The routing core's side of a queued packet without a flow: it decides a
// flow of the class for the packets it takes as resets.
class TResetRouter : public TTunnelPacketSink
{
public:
  explicit TResetRouter(test::TEgressFixture& Fixture) : FFixture(Fixture) {}
  void RouteTunnelPacket(int32_t, TOwnedPacket) override {}
  TRoutedFlow* RouteQueuedReset(TPacketBuffer& Packet) override
  {
    // Noted before the decision, so refused packets show up in Asked too.
    Asked.push_back(ntohs(Packet.Hash.SourcePort));
    if (!Decide)
      return nullptr;
    // The flow goes into the table the scheduler searches, which is why a later packet with the
    // same key needs no new decision.
    return test::AddEgressFlow(FFixture.Flows, Packet.Hash, test::TEgressFixture::ClassID);
  }
  std::vector<uint16_t> Asked;
  bool Decide = true;

private:
  test::TEgressFixture& FFixture;
};

TEST_F(EgressSchedulerTest, AQueuedPacketWithoutFlowAsksTheRoutingCoreOnce)
{
  TTrafficClassRecord& Class = MakeClass(pmNone);
  AddChannel(100000);
  TResetRouter Router(*this);
  Scheduler.SetResetRouter(&Router);
  test::TCaptureLog Log;
  // Decided: the packet joins the class of its new flow.
  Group->BulkPackets().PushPacket(test::MakeFlowPacket(Pools, test::EgressUDPPacket(9300, 100)));
  Scheduler.TakeQueuedGroupPackets(*Group);
  EXPECT_EQ(Class.Bulk.Count(), 1);
  EXPECT_TRUE(Log.Messages().empty());
  // A packet whose flow exists is not decided again.
  Group->BulkPackets().PushPacket(test::MakeFlowPacket(Pools, test::EgressUDPPacket(9300, 100)));
  Scheduler.TakeQueuedGroupPackets(*Group);
  EXPECT_EQ(Class.Bulk.Count(), 2);
  // One entry for two packets: the second found the flow added for the first.
  EXPECT_EQ(Router.Asked, std::vector<uint16_t>{9300});
  // Refused: released as a packet without flow.
  Router.Decide = false;
  // Needs a new port, since 9300 has its flow by now and would never reach the router.
  Group->BulkPackets().PushPacket(test::MakeFlowPacket(Pools, test::EgressUDPPacket(9301, 100)));
  Scheduler.TakeQueuedGroupPackets(*Group);
  EXPECT_EQ(Class.Bulk.Count(), 2);
  EXPECT_EQ(Router.Asked, (std::vector<uint16_t>{9300, 9301}));
  ASSERT_EQ(Log.Messages().size(), 1u);
  EXPECT_NE(Log.Messages()[0].find("BEF3238723CD2983"), std::string::npos);
}

TEST_F(EgressSchedulerTest, AFailedFlushIsReportedAndTheCreditStillUsed)
{
  TTrafficClassRecord& Class = MakeClass(pmNone);
  AddChannel(100000);
  // Only the flush fails; the socket still accepts and records the packet, hence the one write
  // expected below.
  Sockets.back().Failing = true;
  Queue(9200, 100);
  test::TCaptureLog Log;
  Scheduler.RunEgressScheduler(*Group, Senders);
  ASSERT_EQ(TotalWrites(), 1u);
  EXPECT_EQ(Log.Messages().size(), 1u);
  EXPECT_NE(Log.Messages()[0].find("Unexpected channel error E"), std::string::npos);
  // MakeClass gave the class exactly 1 << 30, so anything lower shows that the write was charged.
  EXPECT_LT(Class.Credit, 1u << 30);
}

} // namespace
} // namespace corvalin
