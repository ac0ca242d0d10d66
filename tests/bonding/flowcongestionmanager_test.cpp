// Flow congestion reports: built per tunnel from the queued entries (one per
// flow, the latest, in flow id order), and carried over a real tunnel to the
// local bulk connection of the far side.
#include "bonding/connectedtunnelinterfacegroup.h"
#include "bonding/flowcongestionmanager.h"
#include "bonding/packetflowmanager.h"
#include "bonding/sendingflowidmanager.h"
#include "bonding/tunnelmessageprotocols.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "tests/bonding/bulkpacing.h"
#include "tests/bonding/enginepeers.h"
#include "tests/bonding/flowpackets.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"
#include "tests/support/seededrandom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace corvalin
{
namespace
{

constexpr int32_t TunnelTarget = 7;

std::vector<uint8_t> UDPFlow(uint16_t SourcePort)
{
  return test::IPv4(17, "10.1.0.1", "10.2.0.2", test::UDP(SourcePort, 53, 20));
}

TFlowKey KeyOf(TPacketMemoryCacheManagers& Pools, const std::vector<uint8_t>& Bytes)
{
  TPacketBuffer* packet = test::MakeFlowPacket(Pools, Bytes);
  const TFlowKey key = packet->Hash;
  Pools.FreePacket(packet, 0);
  return key;
}

struct TOneConnection : TBulkConnectionLookup
{
  TBulkConnectionPacing* FindByToTunnelKey(const TFlowKey& Key) override
  {
    return std::memcmp(&Key, &ToTunnel, FlowKeyBytes) == 0 ? &Connection : nullptr;
  }
  TFlowKey ToTunnel{};
  test::TRecordingPacing Connection;
};

struct FlowCongestionManagerTest : ::testing::Test
{
  FlowCongestionManagerTest()
  {
    Group.SetFlowIDManagers(&Senders, nullptr);
    Group.AttachFlowCongestion(&Manager);
    // Six flows whose senders get the ids 0 to 5.
    for (uint16_t n = 0; n < 6; ++n)
    {
      TPacketBuffer* packet = test::MakeFlowPacket(Pools, UDPFlow(uint16_t(1000 + n)));
      Keys.push_back({packet->Hash, 0});
      TBondingFlowSender* sender = nullptr;
      bool isNew = false;
      EXPECT_TRUE(Senders.GetOrCreateSender(packet, false, 0, sender, isNew));
      Pools.FreePacket(packet, 0);
    }
  }
  ~FlowCongestionManagerTest() override
  {
    while (auto* packet = static_cast<TPacketBuffer*>(Outgoing().Pop()))
      Pools.FreePacket(packet, 0);
  }
  TManagedWaitableThreadPointerQueue& Outgoing()
  {
    return Messages.FindProtocol(FlowCongestionProtocol)->Outgoing();
  }
  uint32_t FlowID(size_t N)
  {
    uint32_t id = 0;
    EXPECT_TRUE(Senders.TouchSenderByKey(Keys[N].Key, id));
    return id;
  }

  std::atomic<uint32_t> Tick{100};
  TPacketMemoryCacheManagers Pools{0, 0};
  TDictionaryMemoryCacheManagers Dictionaries;
  TPayloadCodecs Codecs;
  TManualClock Clock{1000};
  TSendingFlowIDManager Senders{&Pools, &Dictionaries, &Codecs, Clock, &Tick};
  TTunnelMessageProtocolManager Messages{&Pools};
  TSeededRandom Random;
  TPacketFlowManager Flows{nullptr, &Tick, TPacketFlowManager::DefaultMaxFlows, &Random};
  TFlowCongestionManager Manager{Messages, Pools, Flows, Random};
  TConnectedTunnelInterfaceGroup Group{&Pools, TunnelTarget, "hq", 100, 0, nullptr};
  std::vector<TFlowKeyRecord> Keys;
};

// Entries for flows 5, 3 and 5 (the last with rate 100): one report with two
// entries, ids 3 and 5 as deltas 3 and 2, the second with rate 100; an entry
// of a flow without sender is dropped; every entry goes back to the pool.
TEST_F(FlowCongestionManagerTest, OneReportPerTunnelWithTheLatestEntryOfEachFlow)
{
  ASSERT_EQ(FlowID(3), 3u);
  ASSERT_EQ(FlowID(5), 5u);
  TFlowKeyRecord unknown{KeyOf(Pools, UDPFlow(4000)), 0};
  ASSERT_TRUE(Group.QueueFlowCongestion(Keys[5], 900, 10));
  ASSERT_TRUE(Group.QueueFlowCongestion(Keys[3], 800, 20));
  ASSERT_TRUE(Group.QueueFlowCongestion(unknown, 700, 30));
  ASSERT_TRUE(Group.QueueFlowCongestion(Keys[5], 100, 40));
  EXPECT_EQ(Manager.EntriesInUse(), 4);

  Manager.ProcessNow();
  EXPECT_EQ(Manager.EntriesInUse(), 0);
  // The report and its copy: the same message on two flows of the tunnel.
  for (uint8_t flow = 0; flow < 2; ++flow)
  {
    auto* packet = static_cast<TPacketBuffer*>(Outgoing().Pop());
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->Flags, pfTunnelMessage);
    EXPECT_EQ(packet->MessageProtocol, FlowCongestionProtocol);
    EXPECT_EQ(packet->MessageSubtype, 0);
    EXPECT_EQ(packet->Hash.Family, FlowCongestionProtocol);
    EXPECT_EQ(packet->Hash.Protocol, flow) << "the two copies' flows differ in this byte only";
    EXPECT_EQ(FlowKeyTargetID(packet->Hash), TunnelTarget);
    const std::vector<uint8_t> body(packet->Payload, packet->Payload + packet->Size);
    const std::vector<uint8_t> expected = {2, 0, 0, 0, 3, 0xA0, 0x06, 20, 2, 100, 40};
    EXPECT_EQ(body, expected);
    Pools.FreePacket(packet, 0);
  }
  EXPECT_EQ(Outgoing().Pop(), nullptr);

  Manager.ProcessNow();
  EXPECT_EQ(Outgoing().Pop(), nullptr) << "nothing pending, nothing sent";
}

// A tunnel that leaves hands its pending entries back; a report from a
// tunnel nobody registered changes nothing; a second manager cannot have the
// protocol.
TEST_F(FlowCongestionManagerTest, UnregisteredTunnelsAndASecondManager)
{
  ASSERT_TRUE(Group.QueueFlowCongestion(Keys[1], 1, 1));
  Manager.UnregisterTunnel(TunnelTarget);
  EXPECT_EQ(Manager.EntriesInUse(), 0);
  EXPECT_FALSE(Group.QueueFlowCongestion(Keys[1], 1, 1));

  test::TCaptureLog log;
  TFlowCongestionManager second(Messages, Pools, Flows, Random);
  EXPECT_FALSE(second.Registered());
  EXPECT_TRUE(log.Contains("Flow congestion protocol could not be registered"));
  second.ProcessNow();
}

// The work runs on the passes whose draw is 1 of 0..9.
TEST_F(FlowCongestionManagerTest, AboutOnePassInTenDoesTheWork)
{
  int passes = 0;
  for (; passes < 200 && Outgoing().GetCount() == 0; ++passes)
  {
    Group.QueueFlowCongestion(Keys[2], 5, 5);
    const size_t draws = Random.Draws.size();
    Manager.ProcessPending();
    ASSERT_EQ(Random.Draws.size(), draws + 1);
    EXPECT_EQ(Outgoing().GetCount() != 0, Random.Draws.back() == 1);
  }
  EXPECT_LT(passes, 200);
}

// Over a real tunnel: the hub reports on a flow it sends; the branch finds
// the flow by the receiving flow id, sees that it ends at a local bulk
// connection (origin 3) and paces that connection, which is keyed by the
// reverse flow.
struct FlowCongestionOverATunnel : ::testing::Test
{
  void SetUp() override
  {
    ASSERT_TRUE(peers.A.Send(bytes));
    for (int i = 0; i < 200; ++i)
      peers.Step();
    ASSERT_EQ(peers.B.Sink.Received[2001].size(), 1u);

    TEngineTunnelGroup& hub = *peers.A.Group();
    TEngineTunnelGroup& branch = *peers.B.Group();
    sent = TFlowKeyRecord{KeyOf(peers.A.Pools, bytes), 0};
    uint32_t flowID = 0;
    ASSERT_TRUE(hub.Senders().TouchSenderByKey(sent.Key, flowID));
    TFlowKeyRecord received{};
    ASSERT_TRUE(branch.Receivers().GetFlowKeyByID(flowID, received));

    // The branch's routing decision: the flow ends here, its reverse goes back.
    TPacketFlowManager& flows = peers.B.Engine.Flows();
    TPacketFlow* flow = flows.AllocFlowRecord();
    TPacketFlow* reverse = flows.AllocFlowRecord();
    *static_cast<TRoutedFlow*>(flow) = TRoutedFlow{};
    *static_cast<TRoutedFlow*>(reverse) = TRoutedFlow{};
    flow->Key = received.Key;
    flow->Key.FlowHintBucket = flow->Key.FlowHintSize = 0;
    ReverseFlowKey(reverse->Key, flow->Key);
    flow->Direction = 3;
    flow->Target = 1;
    flow->ReverseFlow = reverse;
    reverse->ReverseFlow = flow;
    flow->Group = reverse->Group = nullptr;
    ASSERT_FALSE(flows.AddFlow(flow));
    ASSERT_FALSE(flows.AddFlow(reverse));
    bulk.ToTunnel = reverse->Key;
    branch.Bonding().SetBulkConnections(&bulk);
  }
  void TearDown() override { peers.B.Group()->Bonding().SetBulkConnections(nullptr); }

  TFlowCongestionManager& Branch() { return *peers.B.Engine.FlowCongestion(); }
  // The hub's report of Rate and Delay and its copy, taken before the
  // tunnel carries them: their bodies.
  std::vector<std::vector<uint8_t>> Report(uint32_t Rate, uint16_t Delay)
  {
    EXPECT_TRUE(peers.A.Group()->Bonding().QueueFlowCongestion(sent, Rate, Delay));
    peers.A.Engine.FlowCongestion()->ProcessNow();
    auto& outgoing = peers.A.Engine.MessageProtocols()->FindProtocol(FlowCongestionProtocol)->Outgoing();
    std::vector<std::vector<uint8_t>> bodies;
    while (auto* packet = static_cast<TPacketBuffer*>(outgoing.Pop()))
    {
      bodies.emplace_back(packet->Payload, packet->Payload + packet->Size);
      peers.A.Pools.FreePacket(packet, 0);
    }
    return bodies;
  }
  // Body arrives at the branch as if through the message flow FlowID.
  void Arrive(const std::vector<uint8_t>& Body, uint32_t FlowID)
  {
    TTunnelMessageProtocolManager& messages = *peers.B.Engine.MessageProtocols();
    TPacketBuffer* packet = peers.B.Pools.AllocPacket(uint32_t(Body.size()), 0);
    ASSERT_NE(packet, nullptr);
    ASSERT_TRUE(messages.PrepareMessagePacket(packet, uint32_t(Body.size()), FlowCongestionProtocol, 0,
                                              peers.B.Group()->TargetID()));
    std::memcpy(packet->Payload, Body.data(), Body.size());
    packet->Hash.Spare = FlowID;
    messages.FindProtocol(FlowCongestionProtocol)->Incoming().Push(packet);
    Branch().ProcessNow();
  }

  test::TEnginePeers peers{pmNone, 1};
  const std::vector<uint8_t> bytes = test::SequencedPacket(false, 2001, 0, 100);
  TFlowKeyRecord sent{};
  TOneConnection bulk;
};

TEST_F(FlowCongestionOverATunnel, AReportPacesTheLocalBulkConnectionOfTheFlowOnce)
{
  ASSERT_TRUE(peers.A.Group()->Bonding().QueueFlowCongestion(sent, 7777, 33));
  peers.A.Engine.FlowCongestion()->ProcessNow();
  for (int i = 0; i < 200 && bulk.Connection.Stores == 0; ++i)
  {
    peers.Step();
    Branch().ProcessNow();
  }
  EXPECT_EQ(bulk.Connection.Rate, 7777u);
  EXPECT_EQ(bulk.Connection.Delay, 33);
  // Its copy came through the other flow and was not applied again.
  for (int i = 0; i < 200 && Branch().CopiesSkipped() == 0; ++i)
  {
    peers.Step();
    Branch().ProcessNow();
  }
  EXPECT_EQ(bulk.Connection.Stores, 1);
  EXPECT_EQ(Branch().ReportsApplied(), 1u);
  EXPECT_EQ(Branch().CopiesSkipped(), 1u);
  EXPECT_EQ(Branch().EntriesInUse(), 0);
}

// Reports 1000 then 2000 then 1000 again (the same bytes as the first, sent
// on purpose), each with its copy; the two flows deliver them in the orders
// below. Whichever flow is held back (a lost packet not yet resent), the
// other's report paces the connection at once, and the held flow's late
// copies neither count again nor set an older rate.
TEST_F(FlowCongestionOverATunnel, AHeldFlowDelaysNothingAndItsLateCopiesUndoNothing)
{
  const auto first = Report(1000, 10);
  const auto second = Report(2000, 20);
  const auto third = Report(1000, 10);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  ASSERT_EQ(third.size(), 2u);
  ASSERT_EQ(first[0], third[0]);
  struct TCase
  {
    const char* Name;
    std::vector<std::pair<int, uint32_t>> Order; // report (0..2), flow id
  };
  const std::vector<TCase> cases = {
      {"flow 40 held", {{0, 41}, {1, 41}, {2, 41}, {0, 40}, {1, 40}, {2, 40}}},
      {"flow 41 held", {{0, 40}, {1, 40}, {2, 40}, {0, 41}, {1, 41}, {2, 41}}},
      {"interleaved", {{0, 40}, {0, 41}, {1, 41}, {1, 40}, {2, 40}, {2, 41}}},
      {"held after the first", {{0, 40}, {0, 41}, {1, 40}, {2, 40}, {1, 41}, {2, 41}}},
  };
  const std::vector<std::vector<uint8_t>>* reports[] = {&first, &second, &third};
  const uint32_t rates[] = {1000, 2000, 1000};
  uint64_t copies = 0;
  for (const TCase& each : cases)
  {
    SCOPED_TRACE(each.Name);
    // A new tunnel's table: the bodies of earlier cases are forgotten.
    peers.Clock.Advance(TFlowCongestionReportCopies::KeepMilliseconds + 1);
    bulk.Connection = test::TRecordingPacing{};
    int applied = 0;
    for (const auto& [report, flow] : each.Order)
    {
      const int before = bulk.Connection.Stores;
      Arrive((*reports[report])[flow & 1], flow);
      if (bulk.Connection.Stores != before)
      {
        ++applied;
        EXPECT_EQ(bulk.Connection.Rate, rates[report]) << "report " << report << " on flow " << flow;
      }
    }
    EXPECT_EQ(applied, 3);
    EXPECT_EQ(Branch().CopiesSkipped(), copies += 3);
    EXPECT_EQ(bulk.Connection.Rate, 1000u);
    EXPECT_EQ(bulk.Connection.Delay, 10);
  }
}

// A peer on older code sends every report on one flow: each is applied, the
// same bytes again too.
TEST_F(FlowCongestionOverATunnel, OneFlowOfAnOlderPeerHasEveryReportApplied)
{
  const auto first = Report(1000, 10);
  const auto second = Report(2000, 20);
  for (const auto* body : {&first[0], &first[0], &second[0], &first[0]})
    Arrive(*body, 5);
  EXPECT_EQ(Branch().ReportsApplied(), 4u);
  EXPECT_EQ(Branch().CopiesSkipped(), 0u);
  EXPECT_EQ(bulk.Connection.Rate, 1000u);
}

} // namespace
} // namespace corvalin
