#include "bonding/egressscheduler.h"

#include "bonding/connectedtunnelinterface.h"
#include "bonding/connectedtunnelinterfacegroup.h"
#include "bonding/flowpackets.h"
#include "bonding/packetflowmanager.h"
#include "bonding/sendingflowidmanager.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "routingcore/packetpools.h"
#include "routingcore/testpackets.h"
#include "support/capturelog.h"

#include "classsource.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

namespace corvalin
{
namespace
{

// A channel socket that takes what fits and keeps what it took.
class TEgressRecordingSocket : public TChannelSocket
{
public:
  uint32_t GetSendBufferFree() override { return Free; }
  bool QueuePacket(const void* Buffer, uint32_t Length, uint32_t Flags) override
  {
    const auto* B = static_cast<const uint8_t*>(Buffer);
    Writes.emplace_back(B, B + Length);
    Kinds.push_back(Flags);
    Free = Free > Length ? Free - Length : 0;
    return true;
  }
  bool FlushIfFull() override { return !Failing; }

  uint32_t Free = 1 << 20;
  bool Failing = false;
  std::vector<std::vector<uint8_t>> Writes;
  std::vector<uint32_t> Kinds;
};

std::vector<uint8_t> EgressUDPPacket(uint16_t Port, size_t Payload)
{
  return test::IPv4(17, "10.0.0.1", "10.0.0.2", test::UDP(Port, 9, Payload));
}

// A flow record as the routing decision leaves it: every field of the
// routing core set, the table's own left to the table.
TPacketFlow* AddEgressFlow(TPacketFlowManager& Flows, const TFlowKey& Key, int32_t ClassID)
{
  TPacketFlow* F = Flows.AllocFlowRecord();
  F->Key = Key;
  F->KeyRecordTail = 0;
  F->TrafficClass = ClassID;
  F->Group = nullptr;
  F->SourceHostStats = F->DestinationHostStats = F->Cleared0 = F->Cleared1 = nullptr;
  F->SourceTarget = F->DestinationTarget = -1;
  F->Reverse = nullptr;
  F->Origin = 1;
  F->RoutingCoreByte = 0;
  F->BulkBondingState = 2;
  F->CreationTick = 0;
  F->AccountingSource = F->AccountingDestination = 0;
  EXPECT_FALSE(Flows.AddFlow(F));
  return F;
}

class EgressSchedulerTest : public ::testing::Test
{
protected:
  static constexpr int32_t ClassID = 10;

  TTrafficClassRecord& MakeClass(TParityMode Mode, int32_t Preferred = 3)
  {
    TTrafficClassSettings S;
    S.ClassID = ClassID;
    S.Name = "C";
    S.FECLevel = Mode;
    S.PreferredNumberOfChannels = Preferred;
    S.DataCompression = false;
    S.GuaranteedDelivery = false;
    Classes.Items = {S};
    Group = std::make_unique<TConnectedTunnelInterfaceGroup>(&Pools, 1, "T", 0, 0, &Classes);
    Group->SyncTrafficClasses();
    TTrafficClassRecord& C = *Group->FindClass(ClassID);
    C.Credit = 1 << 30;
    return C;
  }
  TConnectedTunnelInterface& AddChannel(uint32_t Credit, uint32_t Free = 1 << 20)
  {
    Sockets.emplace_back();
    Sockets.back().Free = Free;
    States.emplace_back();
    States.back().CarriesData = true;
    Channels.emplace_back(&States.back(), &Sockets.back());
    TConnectedTunnelInterface& CH = Channels.back();
    CH.Active = true;
    CH.Credit = Credit;
    Group->AddChannel(&CH);
    Group->FindClass(ClassID)->Heap.PushChannel(&CH);
    return CH;
  }
  // A packet of a flow of the class, queued and the class made ready.
  void Queue(uint16_t Port, size_t Payload)
  {
    TPacketBuffer* P = test::MakeFlowPacket(Pools, EgressUDPPacket(Port, Payload));
    if (Flows.GetFlow(P->Hash, false) == nullptr)
      AddEgressFlow(Flows, P->Hash, ClassID);
    TTrafficClassRecord& C = *Group->FindClass(ClassID);
    C.Bulk.PushPacket(P);
    Group->ReadyClasses().Push(&C);
  }
  size_t TotalWrites() const
  {
    size_t N = 0;
    for (const auto& S : Sockets)
      N += S.Writes.size();
    return N;
  }

  std::atomic<uint32_t> Tick{1};
  TPacketMemoryCacheManagers Pools{0, 0};
  TDictionaryMemoryCacheManagers Dictionaries;
  TPayloadCodecs Codecs;
  TPacketFlowManager Flows{nullptr, &Tick};
  TSendingFlowIDManager Senders{&Pools, &Dictionaries, &Codecs, [] { return uint64_t(1000); }, &Tick};
  test::TListedClasses Classes;
  std::unique_ptr<TConnectedTunnelInterfaceGroup> Group;
  std::deque<TEgressRecordingSocket> Sockets;
  std::deque<TTunnelChannelState> States;
  std::deque<TConnectedTunnelInterface> Channels;
  TEgressScheduler Scheduler{Flows, Pools};
};

TEST_F(EgressSchedulerTest, ChannelChoiceFollowsTheParityTable)
{
  struct TCase
  {
    const char* Name;
    TParityMode Mode;
    std::vector<uint32_t> Rooms; // credit per channel
    bool Send;
    bool NoRoom;
    uint32_t S, D, P;
    bool Whole;
  };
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
    Channels.clear();
    for (uint32_t Room : C.Rooms)
      AddChannel(Room);
    TLowestChannelTokenQueue Tokens;
    Tokens.FillFromHeap(Class.Heap);
    const TEgressChoice Got = ChooseEgressChannels(Tokens, uint32_t(Class.Heap.GetCount()), Class.Settings,
                                                   1000, uint32_t(C.Rooms.size()));
    EXPECT_EQ(Got.Send, C.Send) << C.Name;
    EXPECT_EQ(Got.NoRoom, C.NoRoom) << C.Name;
    if (C.NoRoom)
      continue;
    EXPECT_EQ(Got.Channels, C.S) << C.Name;
    EXPECT_EQ(Got.Layout.Data, C.D) << C.Name;
    EXPECT_EQ(Got.Layout.Parity, C.P) << C.Name;
    EXPECT_EQ(Got.Layout.Whole, C.Whole) << C.Name;
  }
}

TEST_F(EgressSchedulerTest, NoCompliantChannelsSendOnAnyOrNot)
{
  // Double parity wants three pieces on a heap of four, but only two
  // channels are left to choose from, and none is compliant.
  for (TNoCompliantChannels Rule : {ncSendOnAnyChannel, ncDropPackets})
  {
    TTrafficClassRecord& Class = MakeClass(pmDoubleParity, 1);
    Class.Settings.WhenNoCompliantChannelsAvailable = Rule;
    AddChannel(5000);
    AddChannel(5000);
    TLowestChannelTokenQueue Tokens;
    Tokens.FillFromHeap(Class.Heap);
    const TEgressChoice Got = ChooseEgressChannels(Tokens, 4, Class.Settings, 1000, 0);
    EXPECT_EQ(Got.Send, Rule == ncSendOnAnyChannel);
    if (Rule == ncSendOnAnyChannel)
    {
      EXPECT_EQ(Got.Channels, 2u);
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
  Class.Credit = 50000;
  Queue(4000, 1200);
  Queue(4000, 1200); // the second packet: the sender is no longer new
  const uint32_t Bytes = Scheduler.RunEgressScheduler(*Group, Senders);
  EXPECT_EQ(Bytes, 2 * 1228u);
  ASSERT_EQ(TotalWrites(), 6u) << "two slices and a parity piece per packet";
  for (const auto& S : Sockets)
  {
    ASSERT_EQ(S.Writes.size(), 2u);
    EXPECT_EQ(S.Kinds[0], TEgressScheduler::WriteKindSlice);
  }
  const uint32_t Piece = uint32_t(Sockets[0].Writes[0].size());
  EXPECT_EQ(Class.Credit, 50000 - 6 * Piece);
  uint32_t ChannelCredit = 0;
  for (const auto& CH : Channels)
    ChannelCredit += CH.Credit;
  EXPECT_EQ(ChannelCredit, 300000 - 6 * Piece);
  EXPECT_EQ(Class.Heap.GetCount(), 3) << "every channel goes back";
  EXPECT_EQ(Class.IdleCount, 0);
}

TEST_F(EgressSchedulerTest, TwoChannelsCarryWholeCopiesAndShortNewFlowsTooo)
{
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
  Queue(6000, 4); // 32 bytes: less than twice its headers
  Scheduler.RunEgressScheduler(*Group, Senders);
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
  Class.Credit = 1227;
  EXPECT_EQ(Scheduler.RunEgressScheduler(*Group, Senders), 1228u);
  EXPECT_EQ(TotalWrites(), 0u);
  EXPECT_EQ(Group->ReadyClasses().Count(), 0) << "not requeued: the sweep readies it";
  Class.Credit = 1228;
  Group->ReadyClasses().Push(&Class);
  Scheduler.RunEgressScheduler(*Group, Senders);
  EXPECT_EQ(TotalWrites(), 1u);
}

TEST_F(EgressSchedulerTest, OneCallLooksAtNoMoreThanOneMebibyte)
{
  TTrafficClassRecord& Class = MakeClass(pmNone);
  AddChannel(1u << 30, 1u << 30);
  for (int I = 0; I < 1000; ++I)
    Queue(8000, 1372); // 1400 bytes each
  const uint32_t Bytes = Scheduler.RunEgressScheduler(*Group, Senders);
  EXPECT_EQ(Bytes, 749u * 1400) << "the pass that crosses 1 MiB is the last";
  EXPECT_EQ(TotalWrites(), 749u);
  EXPECT_EQ(Class.Bulk.Count(), 251);
  EXPECT_EQ(Group->ReadyClasses().Count(), 1) << "still ready for the next call";
}

TEST_F(EgressSchedulerTest, PacketsWithoutFlowOrClassAreReleased)
{
  TTrafficClassRecord& Class = MakeClass(pmNone);
  AddChannel(100000);
  TPacketBuffer* P = test::MakeFlowPacket(Pools, EgressUDPPacket(9000, 100));
  Class.Bulk.PushPacket(P);
  Group->ReadyClasses().Push(&Class);
  Scheduler.RunEgressScheduler(*Group, Senders);
  EXPECT_EQ(Class.Bulk.Count(), 0);
  EXPECT_EQ(TotalWrites(), 0u);

  // Queued from another thread: no flow, or a class the group lacks.
  test::TCaptureLog Log;
  Group->BulkPackets().PushPacket(test::MakeFlowPacket(Pools, EgressUDPPacket(9001, 100)));
  TPacketBuffer* Q = test::MakeFlowPacket(Pools, EgressUDPPacket(9002, 100));
  AddEgressFlow(Flows, Q->Hash, 77);
  Group->BulkPackets().PushPacket(Q);
  Scheduler.TakeQueuedGroupPackets(*Group);
  EXPECT_EQ(Class.Bulk.Count(), 0);
  const auto Lines = Log.Messages();
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_NE(Lines[0].find("BEF3238723CD2983"), std::string::npos) << Lines[0];
  EXPECT_NE(Lines[1].find("TrafficClassID 77"), std::string::npos);
}

TEST_F(EgressSchedulerTest, QueuedPacketsJoinTheirClassAndReadyIt)
{
  TTrafficClassRecord& Class = MakeClass(pmNone);
  AddChannel(100000);
  TPacketBuffer* P = test::MakeFlowPacket(Pools, EgressUDPPacket(9100, 100));
  AddEgressFlow(Flows, P->Hash, ClassID);
  Group->BulkPackets().PushPacket(P);
  Scheduler.TakeQueuedGroupPackets(*Group);
  EXPECT_EQ(Class.Bulk.Count(), 1);
  EXPECT_EQ(Group->ReadyClasses().Count(), 0) << "the ready test is made before the packet is added";
  Scheduler.RunEgressScheduler(*Group, Senders);
  EXPECT_EQ(TotalWrites(), 0u);
}

TEST_F(EgressSchedulerTest, AFailedFlushIsReportedAndTheCreditStillUsed)
{
  TTrafficClassRecord& Class = MakeClass(pmNone);
  AddChannel(100000);
  Sockets.back().Failing = true;
  Queue(9200, 100);
  test::TCaptureLog Log;
  Scheduler.RunEgressScheduler(*Group, Senders);
  ASSERT_EQ(TotalWrites(), 1u);
  EXPECT_EQ(Log.Messages().size(), 1u);
  EXPECT_NE(Log.Messages()[0].find("Unexpected channel error E"), std::string::npos);
  EXPECT_LT(Class.Credit, 1u << 30);
}

} // namespace
} // namespace corvalin
