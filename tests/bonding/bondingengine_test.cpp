// The bonding engine carrying packets between two routing cores over real
// channel connections: a reliable and an unreliable flow arrive complete
// and in order in every parity mode, the loss of a channel mid-way is
// repaired, and the expiry of a group without channels forgets it and its
// flows.
#include "bonding/channelpriorityqueue.h"
#include "tests/bonding/enginepeers.h"
#include "tests/support/capturelog.h"
#include "tunnels/targettraffictotals.h"

#include <gtest/gtest.h>

namespace corvalin::test
{
namespace
{

constexpr uint16_t ReliablePort = 1001;
constexpr uint16_t FastPort = 2001;

struct TEngineCase
{
  const char* Name;
  TParityMode Mode;
};

// What ctest's listing shows of a case: its name, not its bytes.
void PrintTo(const TEngineCase& Case, std::ostream* Out)
{
  *Out << Case.Name;
}

class BondingEngineRoads : public ::testing::TestWithParam<TEngineCase>
{
};

// Sends Count packets of each flow from A, two per millisecond, calling
// Midway once half of them went; then runs until both sides are quiet.
void Carry(TEnginePeers& Peers, uint32_t Count, const std::function<void()>& Midway = {})
{
  for (uint32_t Seq = 0; Seq < Count; ++Seq)
  {
    if (Seq == Count / 2 && Midway)
      Midway();
    EXPECT_TRUE(Peers.A.Send(SequencedPacket(true, ReliablePort, Seq, 200 + Seq % 900)));
    EXPECT_TRUE(Peers.A.Send(SequencedPacket(false, FastPort, Seq, 100 + Seq % 1200)));
    if (Seq % 2 == 1)
      Peers.Step();
  }
  for (int32_t I = 0; I < 3000; ++I)
    Peers.Step();
}

void ExpectInOrder(const std::vector<uint32_t>& Got, uint32_t Count, bool Complete)
{
  if (Complete)
  {
    ASSERT_EQ(Got.size(), Count);
  }
  for (size_t I = 0; I < Got.size(); ++I)
  {
    if (Complete)
    {
      ASSERT_EQ(Got[I], I);
    }
    else if (I > 0)
    {
      ASSERT_LT(Got[I - 1], Got[I]);
    }
  }
}

TEST_P(BondingEngineRoads, FlowsArriveCompleteAndInOrder)
{
  TEnginePeers Peers(GetParam().Mode);
  ASSERT_NE(Peers.A.Group(), nullptr);
  ASSERT_EQ(Peers.A.Group()->ChannelCount(), 3);
  const uint32_t Count = 400;
  Carry(Peers, Count);
  ExpectInOrder(Peers.B.Sink.Received[ReliablePort], Count, true);
  ExpectInOrder(Peers.B.Sink.Received[FastPort], Count, true);
  for (int32_t Source : Peers.B.Sink.Sources)
    ASSERT_EQ(Source, Peers.NodeTunnel.GetRoutingTargetID());
}

TEST_P(BondingEngineRoads, ADroppedChannelLosesNoReliablePacket)
{
  TEnginePeers Peers(GetParam().Mode);
  const uint32_t Count = 400;
  Carry(Peers, Count,
        [&]
        {
          // Whatever it still held is lost with it.
          TChannelConnection* Lost = Peers.A.Side->Channels()[1].get();
          Peers.A.Side->DropChannel(*Lost);
        });
  EXPECT_EQ(Peers.A.Group()->ChannelCount(), 2);
  ExpectInOrder(Peers.B.Sink.Received[ReliablePort], Count, true);
  const auto& Fast = Peers.B.Sink.Received[FastPort];
  ExpectInOrder(Fast, Count, false);
  EXPECT_GT(Fast.size(), Count / 2);
}

INSTANTIATE_TEST_SUITE_P(ParityModes, BondingEngineRoads,
                         ::testing::Values(TEngineCase{"None", pmNone}, TEngineCase{"Single", pmSingleParity},
                                           TEngineCase{"Double", pmDoubleParity},
                                           TEngineCase{"Duplicate", pmDuplicate}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A group no engine made, as a routing decision could hold one.
class TStrangerGroup final : public TRoutingTargetGroup
{
public:
  int32_t TargetID() const override { return 7; }
  uint16_t DefaultVLANID() const override { return 0; }
  bool AllowsVLAN(uint16_t) const override { return true; }
  const std::string& TunnelName() const override { return FName; }

private:
  std::string FName = "Stranger";
};

// An engine knows its groups by the handle it stamped on them: the other
// peer's group and a group no engine made are refused, and a flow routed to
// them is left without a bonding group.
// The main loop's pass leaves a group at rest alone. The same traffic in
// both directions, bursts with idle gaps long enough for the groups to rest,
// through engines that visit every group and engines that skip the resting
// ones: every packet arrives at the same millisecond, in the same order.
TEST(BondingEnginePass, GroupsAtRestAreLeftAloneWithTheSameResult)
{
  struct TOutcome
  {
    std::vector<std::string> Steps; // per millisecond: what each side had received
    int32_t RestingSteps = 0;
  };
  const auto Run = [](TParityMode Mode, bool VisitAll)
  {
    TBondingEngineOptions Options;
    Options.VisitRestingGroups = VisitAll;
    TEnginePeers Peers(Mode, 3, 50000, Options);
    TOutcome Out;
    const auto Step = [&]
    {
      Peers.Step();
      Out.RestingSteps += Peers.A.Group()->AtRest() && Peers.B.Group()->AtRest() ? 1 : 0;
      std::string Line;
      for (TEngineSide* Side : {&Peers.A, &Peers.B})
        for (uint16_t Port : {ReliablePort, FastPort})
        {
          const auto& Got = Side->Sink.Received[Port];
          Line += std::to_string(Got.size()) + ":" + (Got.empty() ? "-" : std::to_string(Got.back())) + " ";
        }
      Out.Steps.push_back(Line);
    };
    uint32_t Seq = 0;
    for (int32_t Burst = 0; Burst < 3; ++Burst)
    {
      for (uint32_t I = 0; I < 60; ++I, ++Seq)
      {
        EXPECT_TRUE(Peers.A.Send(SequencedPacket(true, ReliablePort, Seq, 200 + Seq % 900)));
        EXPECT_TRUE(Peers.B.Send(SequencedPacket(false, FastPort, Seq, 100 + Seq % 1200)));
        if (I % 3 == 2)
          Step();
      }
      for (int32_t I = 0; I < 700; ++I)
        Step();
    }
    EXPECT_EQ(Peers.B.Sink.Received[ReliablePort].size(), Seq);
    return Out;
  };
  for (TParityMode Mode : {pmNone, pmSingleParity})
  {
    SCOPED_TRACE(static_cast<int>(Mode));
    const TOutcome Every = Run(Mode, true);
    const TOutcome Skipping = Run(Mode, false);
    EXPECT_GT(Skipping.RestingSteps, 1000) << "the groups rested between the bursts";
    EXPECT_EQ(Every.RestingSteps, Skipping.RestingSteps);
    ASSERT_EQ(Every.Steps.size(), Skipping.Steps.size());
    for (size_t I = 0; I < Every.Steps.size(); ++I)
      ASSERT_EQ(Every.Steps[I], Skipping.Steps[I]) << "millisecond " << I;
  }
}

TEST(BondingEngine, OnlyItsOwnGroupsAreTakenAndClassified)
{
  TEnginePeers Peers(pmNone, 2);
  TStrangerGroup stranger;
  TRoutingTargetGroup* other = Peers.B.Engine.FindGroup(Peers.B.Tunnel.GetRoutingTargetID());
  ASSERT_NE(other, nullptr);
  uint16_t port = 3000;
  for (TRoutingTargetGroup* foreign : {other, static_cast<TRoutingTargetGroup*>(&stranger)})
  {
    TOwnedPacket packet =
        TOwnedPacket::Adopt(MakeFlowPacket(Peers.A.Pools, SequencedPacket(false, port++, 0, 100)));
    TRoutedFlow* flow = Peers.A.Decide(*packet);
    ASSERT_NE(flow, nullptr);
    ASSERT_NE(TEngineFlowTable::Of(*flow).Group, nullptr) << "its own group is taken";
    EXPECT_FALSE(Peers.A.Engine.EnqueueToGroup(*foreign, *flow, packet)) << foreign->TunnelName();
    ASSERT_TRUE(packet) << "a refused packet stays the caller's";
    flow->TargetGroup = foreign;
    Peers.A.Engine.ClassifyFlow(*flow, *packet);
    EXPECT_EQ(TEngineFlowTable::Of(*flow).Group, nullptr) << foreign->TunnelName();
  }
}

TEST(BondingEngine, GroupExpiryForgetsTheGroupAndItsFlows)
{
  TEnginePeers Peers(pmNone, 2);
  for (uint32_t Seq = 0; Seq < 20; ++Seq)
    ASSERT_TRUE(Peers.A.Send(SequencedPacket(false, uint16_t(3000 + Seq), Seq, 100)));
  for (int32_t I = 0; I < 50; ++I)
    Peers.Step();
  EXPECT_EQ(Peers.A.Engine.Flows().FlowCount(), 20u);
  const auto Channels = ChannelsNow(*Peers.A.Side);
  for (TChannelConnection* C : Channels)
    Peers.A.Side->DropChannel(*C);
  ASSERT_EQ(Peers.A.Engine.GroupCount(), 1);
  // Waiting for a reconnect: the group and its flows stay.
  Peers.Clock.Advance(179000);
  Peers.RunTick();
  EXPECT_EQ(Peers.A.Engine.GroupCount(), 1);
  Peers.Clock.Advance(1000);
  Peers.RunTick();
  EXPECT_EQ(Peers.A.Engine.GroupCount(), 0);
  EXPECT_EQ(Peers.A.Join.GroupCount(), 0);
  EXPECT_EQ(Peers.A.Engine.Flows().FlowCount(), 0u);
  EXPECT_EQ(Peers.A.Engine.FindGroup(Peers.HubTunnel.GetRoutingTargetID()), nullptr);
  EXPECT_FALSE(Peers.A.Send(SequencedPacket(false, 3000, 99, 100)));
}

} // namespace
} // namespace corvalin::test

namespace corvalin::test
{
namespace
{

// A message of Protocol for Target with Size body bytes counting from First.
TPacketBuffer* Message(TEngineSide& Side, uint8_t Protocol, int32_t Target, uint32_t Size, uint8_t First)
{
  TPacketBuffer* M = Side.Pools.AllocPacket(Size, 1);
  EXPECT_TRUE(Side.Engine.MessageProtocols()->PrepareMessagePacket(M, Size, Protocol, 7, Target));
  for (uint32_t I = 0; I < Size; ++I)
    M->Data()[I] = uint8_t(First + I);
  return M;
}

TEST(BondingEngine, TunnelMessagesTravelInTheClassOfTheirProtocol)
{
  TEnginePeers Peers(pmNone, 2);
  TManagedWaitableThreadPointerQueue* Out[2][2];
  TWaitableThreadPointerQueue* In[2][2];
  int32_t Side = 0;
  for (TEngineSide* S : {&Peers.A, &Peers.B})
  {
    // The engine's own flow congestion reports go with the flag; a protocol
    // of the test with the flag, route exchange without.
    ASSERT_NE(S->Engine.MessageProtocols()->FindProtocol(10), nullptr);
    EXPECT_TRUE(S->Engine.MessageProtocols()->FindProtocol(10)->ClassFlag());
    ASSERT_TRUE(S->Engine.MessageProtocols()->RegisterProtocol(2, true, Out[Side][0], In[Side][0]));
    ASSERT_TRUE(S->Engine.MessageProtocols()->RegisterProtocol(3, false, Out[Side][1], In[Side][1]));
    ++Side;
  }
  const int32_t Hub = Peers.HubTunnel.GetRoutingTargetID();
  Out[0][0]->Push(Message(Peers.A, 2, Hub, 300, 1));
  Out[0][1]->Push(Message(Peers.A, 3, Hub, 40, 9));
  Out[0][1]->Push(Message(Peers.A, 3, Hub, 50, 20));
  for (int32_t I = 0; I < 200; ++I)
    Peers.Step();

  TPacketFlowManager& Flows = Peers.A.Engine.Flows();
  EXPECT_EQ(Flows.FlowCount(), 2u); // one per message key
  const int32_t Expected[2][2] = {{300, 1}, {40, 9}};
  for (int32_t P = 0; P < 2; ++P)
  {
    auto* Got = static_cast<TPacketBuffer*>(In[1][P]->Pop());
    ASSERT_NE(Got, nullptr) << P;
    EXPECT_NE(Got->Flags & pfTunnelMessage, 0u);
    EXPECT_EQ(Got->MessageProtocol, P == 0 ? 2 : 3);
    ASSERT_EQ(Got->Size, uint32_t(Expected[P][0]));
    for (uint32_t I = 0; I < uint32_t(Expected[P][0]); ++I)
      ASSERT_EQ(Got->L3[I], uint8_t(Expected[P][1] + I)) << I;
    Peers.B.Pools.FreePacket(Got, 0);

    TFlowKey Key{};
    Key.Family = uint8_t(P == 0 ? 2 : 3);
    SetFlowKeyTargetID(Key, Hub);
    TPacketFlow* Flow = Flows.FindFlowByKey(Key, false);
    ASSERT_NE(Flow, nullptr);
    EXPECT_EQ(Flow->TrafficClassID, P == 0 ? 0 : 1);
    EXPECT_EQ(Flow->Target, Hub);
    EXPECT_EQ(Flow->BulkState, 2);
    EXPECT_EQ(Flow->IdleList, ilHalfHour);
  }
  auto* Second = static_cast<TPacketBuffer*>(In[1][1]->Pop());
  ASSERT_NE(Second, nullptr);
  // Unsliced pieces travel in whole words; a message carries no length of
  // its own, so its consumer reads its own fields.
  EXPECT_EQ(Second->Size, 52u);
  EXPECT_EQ(Second->L3[49], uint8_t(20 + 49));
  Peers.B.Pools.FreePacket(Second, 0);
}

TEST(BondingEngine, AMessageForATunnelWithoutGroupIsReleasedAndItsFlowDropped)
{
  TEnginePeers Peers(pmNone, 1);
  TManagedWaitableThreadPointerQueue* Out;
  TWaitableThreadPointerQueue* In;
  ASSERT_TRUE(Peers.A.Engine.MessageProtocols()->RegisterProtocol(3, false, Out, In));
  TCaptureLog Log;
  Out->Push(Message(Peers.A, 3, 999, 64, 0));
  Peers.Step();
  EXPECT_TRUE(Log.Contains("Failed to send TunnelMessage ID 3 Size 64"));
  EXPECT_EQ(Peers.A.Engine.DeliveryDrops().Counted(drMessageNotSent), 1u);
  EXPECT_EQ(Peers.A.Engine.DeliveryDrops().Unlisted(), 0u);
  TFlowKey Key{};
  Key.Family = 3;
  SetFlowKeyTargetID(Key, 999);
  TPacketFlow* Flow = Peers.A.Engine.Flows().FindFlowByKey(Key, false);
  ASSERT_NE(Flow, nullptr);
  EXPECT_EQ(Flow->Target, -1);
  EXPECT_EQ(Flow->TargetGroup, nullptr);
}

TEST(BondingEngine, AQueuedResetWhoseFlowIsGoneStillReachesThePeer)
{
  TEnginePeers Peers(pmNone, 2);
  std::vector<uint8_t> Flags;
  Peers.A.Sink.RouteReset = [&](TPacketBuffer& P) -> TRoutedFlow*
  {
    Flags.push_back(P.L4[13]);
    return (P.L4[13] & 0x04) != 0 ? Peers.A.Decide(P) : nullptr;
  };
  TConnectedTunnelInterfaceGroup& Group = Peers.A.Group()->Bonding();
  Group.BulkPackets().PushPacket(
      MakeFlowPacket(Peers.A.Pools, IPv4(6, "10.1.0.1", "10.2.0.1", TCP(5001, 80, 0x14))));
  Group.BulkPackets().PushPacket(
      MakeFlowPacket(Peers.A.Pools, IPv4(6, "10.1.0.1", "10.2.0.1", TCP(5002, 80, 0x10))));
  TCaptureLog Log;
  for (int32_t I = 0; I < 200; ++I)
    Peers.Step();
  EXPECT_EQ(Flags, (std::vector<uint8_t>{0x14, 0x10}));
  EXPECT_EQ(Peers.B.Sink.Received[5001].size(), 1u);
  EXPECT_EQ(Peers.B.Sink.Received.count(5002), 0u);
  EXPECT_TRUE(Log.Contains("BEF3238723CD2983"));
}

TEST(BondingEngine, QueuedPacketsAreCountedForTheirTwoTargets)
{
  TEnginePeers Peers(pmNone, 2);
  TTargetTrafficTotals Totals;
  Peers.A.Engine.SetTrafficTotals(&Totals);
  TManagedWaitableThreadPointerQueue* Out;
  TWaitableThreadPointerQueue* In;
  ASSERT_TRUE(Peers.A.Engine.MessageProtocols()->RegisterProtocol(3, false, Out, In));
  const int32_t Hub = Peers.HubTunnel.GetRoutingTargetID();
  uint64_t Bytes = 0;
  for (uint32_t Seq = 0; Seq < 3; ++Seq)
  {
    const std::vector<uint8_t> P = SequencedPacket(false, 6000, Seq, 100 * (Seq + 1));
    Bytes += P.size();
    ASSERT_TRUE(Peers.A.Send(P));
  }
  Out->Push(Message(Peers.A, 3, Hub, 64, 0));
  Peers.Step();
  struct TCase
  {
    int32_t Target;
    TTrafficTotals Expected;
  };
  const TCase Cases[] = {
      {1, {Bytes, 0, 3, 0, 0}},        // the LAN sent the packets
      {3, {64, 0, 1, 0, 0}},           // the router's services the message
      {Hub, {0, Bytes + 64, 0, 4, 0}}, // the tunnel took all four
      {Peers.NodeTunnel.GetRoutingTargetID(), {}},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(Totals.Totals(C.Target), C.Expected) << C.Target;
}

// What a group received arrives in its segment only when the tunnel carries
// that VLAN: untagged packets take the tunnel's own segment, a VLAN of the
// tunnel's list goes on with its tag, any other is dropped, counted and
// logged. The list is read again after it changed.
TEST(BondingEngine, PacketsFromTheTunnelKeepToItsVLANs)
{
  TEnginePeers Peers(pmNone, 2);
  // The hub's tunnel carries every VLAN below tagged; the node's only 12.
  for (const char* VLAN : {"12", "7", "300"})
    Peers.HubTunnel.GetVLANs()->Add(VLAN);
  Peers.NodeTunnel.GetVLANs()->Add("12");
  Peers.RunTick();
  TCaptureLog Log;
  struct TCase
  {
    uint16_t Segment;
    bool Delivered;
  };
  const TCase Cases[] = {{0, true}, {12, true}, {7, false}, {300, false}};
  uint16_t Port = 4000;
  auto CarryOne = [&](uint16_t Segment)
  {
    EXPECT_TRUE(Peers.A.Send(SequencedPacket(false, Port++, 1, 100), Segment));
    for (int32_t I = 0; I < 20; ++I)
      Peers.Step();
  };
  for (const auto& Case : Cases)
  {
    const size_t Before = Peers.B.Sink.Segments.size();
    const uint64_t Refused = Peers.B.Engine.VLANRefusedPackets();
    CarryOne(Case.Segment);
    if (Case.Delivered)
    {
      ASSERT_EQ(Before + 1, Peers.B.Sink.Segments.size()) << Case.Segment;
      EXPECT_EQ(Case.Segment, Peers.B.Sink.Segments.back()) << "routed in its VLAN";
      EXPECT_EQ(Refused, Peers.B.Engine.VLANRefusedPackets()) << Case.Segment;
    }
    else
    {
      EXPECT_EQ(Before, Peers.B.Sink.Segments.size()) << Case.Segment;
      EXPECT_EQ(Refused + 1, Peers.B.Engine.VLANRefusedPackets()) << Case.Segment;
      EXPECT_TRUE(Log.Contains("[VPN] [branch] Received packet with VLAN ID " + std::to_string(Case.Segment) +
                               " which is not configured for this tunnel, packet dropped."));
    }
  }
  // VLAN 12 leaves the tunnel's list: from the next tick on it is refused.
  Peers.NodeTunnel.GetVLANs()->Delete(0);
  Peers.RunTick();
  const uint64_t Refused = Peers.B.Engine.VLANRefusedPackets();
  CarryOne(12);
  EXPECT_EQ(Refused + 1, Peers.B.Engine.VLANRefusedPackets());
  // The routing decision's admission asks the same set.
  ASSERT_NE(nullptr, Peers.B.Group());
  EXPECT_FALSE(Peers.B.Group()->AllowsVLAN(12));
  Peers.NodeTunnel.GetVLANs()->Add("7");
  Peers.RunTick();
  EXPECT_TRUE(Peers.B.Group()->AllowsVLAN(7));
  EXPECT_TRUE(Peers.B.Group()->AllowsVLAN(0));
}

// A tunnel's own segment crosses untagged both ways, so a hub can give a
// node's tunnel a segment the node knows nothing of: the hub's answers from
// that VLAN reach the node untagged instead of being dropped there. A VLAN
// the tunnel carries keeps its tag; one it does not carry (let in only
// because every VLAN may use a segment-0 tunnel) crosses untagged too.
TEST(BondingEngine, ATunnelsOwnSegmentCrossesUntagged)
{
  TEnginePeers Peers(pmNone, 0);
  Peers.HubTunnel.GetTunnelSegmentationID()->SetText("5");
  for (TTunnel* Tunnel : {&Peers.HubTunnel, &Peers.NodeTunnel})
    Tunnel->GetVLANs()->Add("12");
  Peers.ConnectChannels(2);
  ASSERT_NE(nullptr, Peers.A.Group());
  ASSERT_EQ(5, Peers.A.Group()->DefaultVLANID());
  TCaptureLog Log;
  struct TCase
  {
    const char* Name;
    bool FromHub;
    uint16_t Segment;
    uint16_t Routed; // the segment the other side routes the packet in
  };
  const TCase Cases[] = {
      {"the hub's own segment", true, 5, 0},
      {"untagged from the hub", true, 0, 0},
      {"a VLAN both carry, from the hub", true, 12, 12},
      {"untagged from the node", false, 0, 5},
      {"a VLAN both carry, from the node", false, 12, 12},
      {"a VLAN the node's tunnel does not carry", false, 7, 5},
  };
  uint16_t Port = 5000;
  for (const auto& Case : Cases)
  {
    TEngineSide& From = Case.FromHub ? Peers.A : Peers.B;
    TEngineSide& To = Case.FromHub ? Peers.B : Peers.A;
    const size_t Before = To.Sink.Segments.size();
    ASSERT_TRUE(From.Send(SequencedPacket(false, Port++, 1, 100), Case.Segment)) << Case.Name;
    for (int32_t I = 0; I < 20 && To.Sink.Segments.size() == Before; ++I)
      Peers.Step();
    ASSERT_EQ(Before + 1, To.Sink.Segments.size()) << Case.Name;
    EXPECT_EQ(Case.Routed, To.Sink.Segments.back()) << Case.Name;
  }
  EXPECT_EQ(0u, Peers.A.Engine.VLANRefusedPackets());
  EXPECT_EQ(0u, Peers.B.Engine.VLANRefusedPackets());
  EXPECT_FALSE(Log.Contains("which is not configured for this tunnel"));
}

// A change to the tunnel's VLAN list reaches a flow that keeps sending: its
// next packet after the tick that read the list crosses with the segment the
// new list gives it (a new flow on the wire), not after the flow idled out.
TEST(BondingEngine, AVLANListChangeReachesARunningFlowAtOnce)
{
  TEnginePeers Peers(pmNone, 0);
  Peers.HubTunnel.GetTunnelSegmentationID()->SetText("5");
  Peers.ConnectChannels(2);
  ASSERT_NE(nullptr, Peers.A.Group());
  TCaptureLog Log;
  uint32_t Seq = 1;
  // One flow from the node in VLAN 12, the same ports every time.
  auto RoutedAtTheHub = [&]() -> int32_t
  {
    const size_t Before = Peers.A.Sink.Segments.size();
    EXPECT_TRUE(Peers.B.Send(SequencedPacket(false, 5100, Seq++, 100), 12));
    for (int32_t I = 0; I < 20 && Peers.A.Sink.Segments.size() == Before; ++I)
      Peers.Step();
    return Peers.A.Sink.Segments.size() == Before + 1 ? Peers.A.Sink.Segments.back() : -1;
  };
  // The node's tunnel does not carry 12: untagged, routed in the hub's own segment.
  EXPECT_EQ(5, RoutedAtTheHub());
  EXPECT_EQ(5, RoutedAtTheHub());
  for (TTunnel* Tunnel : {&Peers.HubTunnel, &Peers.NodeTunnel})
    Tunnel->GetVLANs()->Add("12");
  Peers.RunTick();
  EXPECT_EQ(12, RoutedAtTheHub());
  EXPECT_EQ(12, RoutedAtTheHub());
  // And back: 12 leaves the lists, the flow crosses untagged again.
  for (TTunnel* Tunnel : {&Peers.HubTunnel, &Peers.NodeTunnel})
    Tunnel->GetVLANs()->Delete(0);
  Peers.RunTick();
  EXPECT_EQ(5, RoutedAtTheHub());
  // Another list change that leaves this flow's segment alone keeps its sender.
  ASSERT_NE(nullptr, Peers.B.Group());
  const uint32_t Created = Peers.B.Group()->Senders().SendersCreated();
  Peers.NodeTunnel.GetVLANs()->Add("7");
  Peers.RunTick();
  EXPECT_EQ(5, RoutedAtTheHub());
  EXPECT_EQ(Created, Peers.B.Group()->Senders().SendersCreated());
  EXPECT_EQ(0u, Peers.A.Engine.VLANRefusedPackets());
  EXPECT_FALSE(Log.Contains("which is not configured for this tunnel"));
}

// The loss the supervision measured on a channel reaches the bonding side at
// the tick: a channel losing packets scores below one that loses none, and
// the scores follow the loss when it goes.
TEST(BondingEngine, AChannelsMeasuredLossLowersItsScore)
{
  TEnginePeers Peers(pmNone, 2);
  TConnectedTunnelInterfaceGroup& Group = Peers.A.Group()->Bonding();
  TChannelPriorityQueue Heap(Group.Totals());
  Heap.Criteria[0] = opPacketLoss;
  auto score = [&](const std::string& Name)
  {
    for (TConnectedTunnelInterface* CH : Group.Channels())
      if (CH->Name == Name)
        return Heap.ScoreChannel(*CH);
    ADD_FAILURE() << "no channel " << Name;
    return UINT32_MAX;
  };
  struct TCase
  {
    int32_t Loss1;
    int32_t Loss2;
    uint32_t Score1;
    uint32_t Score2;
  };
  // Scores of the first criterion weigh 625 each (25 x 25).
  const TCase cases[] = {{8, 0, 0, 62500}, {8, 2, 0, 46875}, {0, 0, 62500, 62500}};
  for (const TCase& c : cases)
  {
    Peers.Channel(Peers.HubTunnel, "wan1").SetPacketLossAndLinkStability(c.Loss1, 100);
    Peers.Channel(Peers.HubTunnel, "wan2").SetPacketLossAndLinkStability(c.Loss2, 100);
    Peers.RunTick();
    EXPECT_EQ(score("wan1"), c.Score1) << c.Loss1 << " % and " << c.Loss2 << " %";
    EXPECT_EQ(score("wan2"), c.Score2) << c.Loss1 << " % and " << c.Loss2 << " %";
  }
}

} // namespace
} // namespace corvalin::test
