// The bonding engine carrying packets between two routing cores over real
// channel connections: a reliable and an unreliable flow arrive complete
// and in order in every parity mode, the loss of a channel mid-way is
// repaired, and the expiry of a group without channels forgets it and its
// flows.
#include "bonding/enginepeers.h"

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
    ASSERT_EQ(Got.size(), Count);
  for (size_t I = 0; I < Got.size(); ++I)
    if (Complete)
      ASSERT_EQ(Got[I], I);
    else if (I > 0)
      ASSERT_LT(Got[I - 1], Got[I]);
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
          TChannelConnection* Lost = Peers.A.Side->Channels()[1];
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

TEST(BondingEngine, GroupExpiryForgetsTheGroupAndItsFlows)
{
  TEnginePeers Peers(pmNone, 2);
  for (uint32_t Seq = 0; Seq < 20; ++Seq)
    ASSERT_TRUE(Peers.A.Send(SequencedPacket(false, uint16_t(3000 + Seq), Seq, 100)));
  for (int32_t I = 0; I < 50; ++I)
    Peers.Step();
  EXPECT_EQ(Peers.A.Engine.Flows().FlowCount(), 20u);
  const auto Channels = Peers.A.Side->Channels();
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
