// A channel without a bandwidth of its own (none entered, no autotuning)
// still gets sending credit, so its tunnel carries traffic.
#include "bonding/creditedbandwidth.h"
#include "tests/bonding/enginepeers.h"

#include <gtest/gtest.h>

namespace corvalin::test
{
namespace
{

TEST(CreditedBandwidth, ConfiguredValueElseLinkCapacityElseUnconfiguredStandIn)
{
  struct TCase
  {
    uint32_t Configured, Capacity, Expected;
  } cases[] = {
      {8000, 0, 8000},
      {8000, 50000, 8000}, // what is entered or autotuned wins
      {0, 30000, 30000},
      {0, 0, UnconfiguredChannelKBit},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(c.Expected, CreditedBandwidthKBit(c.Configured, c.Capacity))
        << c.Configured << " " << c.Capacity;
}

TEST(CreditedBandwidth, ChannelsWithoutBandwidthCarryTheTunnel)
{
  TEnginePeers Peers(pmNone, 2, 0);
  ASSERT_NE(Peers.A.Group(), nullptr);
  const uint32_t Count = 200;
  for (uint32_t Seq = 0; Seq < Count; ++Seq)
  {
    ASSERT_TRUE(Peers.A.Send(SequencedPacket(true, 1001, Seq, 600)));
    Peers.Step();
  }
  for (int32_t I = 0; I < 2000; ++I)
    Peers.Step();
  EXPECT_EQ(Count, Peers.B.Sink.Received[1001].size());
}

} // namespace
} // namespace corvalin::test
