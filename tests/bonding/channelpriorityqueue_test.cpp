/*
 * Checks the order in which a group's channels are offered, and the figures behind that order.
 * TChannelSet builds channels over hand-set states and fake sockets, TChannelTotals draws the
 * group's maxima from them, and TChannelPriorityQueue scores a channel against those maxima when
 * it is pushed. TLowestChannelTokenQueue then takes a filled heap and orders it by the bytes a
 * channel can accept. The usual sequence is to set the states, call UpdateTotals and push last,
 * since a queued score stays as it was until a rebuild.
 */
#include "bonding/channelpriorityqueue.h"
#include "bonding/channeltotals.h"
#include "bonding/connectedtunnelinterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace corvalin
{
namespace
{

// Send space is whatever the test sets and no write uses it up, so a channel's free bytes stay
// fixed.
struct TFakeSocket : TChannelSocket
{
  uint32_t Free = 100000;
  uint32_t GetSendBufferFree() override { return Free; }
  bool QueuePacket(const void*, uint32_t, uint32_t) override { return true; }
};

// A group's channels with their settings and sockets.
struct TChannelSet
{
  // The three lists run in step: one index gives a channel's state, socket and interface. Each
  // object is allocated on its own, so the raw pointers handed out stay valid while the lists
  // grow.
  std::vector<std::unique_ptr<TTunnelChannelState>> States;
  std::vector<std::unique_ptr<TFakeSocket>> Sockets;
  std::vector<std::unique_ptr<TConnectedTunnelInterface>> Channels;
  TChannelTotals Totals;

  TConnectedTunnelInterface* Add(int32_t Cost, int32_t Bandwidth, bool Active = true)
  {
    States.push_back(std::make_unique<TTunnelChannelState>());
    States.back()->Cost = Cost;
    States.back()->CreditedBandwidthToWAN = Bandwidth;
    Sockets.push_back(std::make_unique<TFakeSocket>());
    Channels.push_back(
        std::make_unique<TConnectedTunnelInterface>(States.back().get(), Sockets.back().get()));
    Channels.back()->Cost = Cost;
    Channels.back()->Active = Active;
    return Channels.back().get();
  }
  // Collects the pointers anew each time, so channels added since the last call enter the maxima
  // too.
  void UpdateTotals()
  {
    std::vector<TConnectedTunnelInterface*> list;
    for (auto& c : Channels)
      list.push_back(c.get());
    Totals.Update(list.data(), static_cast<int32_t>(list.size()));
  }
};

TEST(ChannelPriorityQueue, CostThenBandwidthScoreOfTheCheapestFastestChannel)
{
  TChannelSet set;
  auto* best = set.Add(0, 8000);
  auto* other = set.Add(10, 4000);
  set.UpdateTotals();
  TChannelPriorityQueue heap(set.Totals);
  // The places weigh 625, 25 and 1, and a criterion is worth 0 to 100 before weighting.
  heap.Criteria[0] = opCost;
  heap.Criteria[1] = opBandwidth;
  heap.Criteria[2] = opNone;
  ASSERT_TRUE(heap.PushChannel(other));
  ASSERT_TRUE(heap.PushChannel(best));
  EXPECT_EQ(best->Score, 65000u);              // 100 x 625 + 100 x 25
  EXPECT_EQ(other->Score, 0u * 625 + 50 * 25); // cost 10 of 10, half the bandwidth
  EXPECT_EQ(heap.PopChannel(), best);
  EXPECT_EQ(heap.PopChannel(), other);
  EXPECT_EQ(heap.PopChannel(), nullptr);
}

TEST(ChannelPriorityQueue, CriterionValuesAgainstTheGroupMaxima)
{
  TChannelSet set;
  auto* c = set.Add(5, 3000);
  set.Add(20, 6000);
  c->LinkStability = 30;
  set.States[0]->LinkStability = 30;
  set.States[1]->LinkStability = 60;
  // The expected 60 sets the channel's own loss of 4 against a maximum of 10 that comes from the
  // state, so the two values differ on purpose.
  set.States[0]->PacketLoss = 10;
  set.States[0]->AverageLatency = 40;
  set.States[1]->AverageLatency = 160;
  c->PacketLoss = 4;
  set.UpdateTotals();
  TChannelPriorityQueue heap(set.Totals);
  struct TCase
  {
    TOptimizationPriority Criterion;
    uint32_t Value;
  };
  const TCase cases[] = {
      {opNone, 0},        {opLinkStability, 50}, // 30 of 60
      {opPacketLoss, 60},                        // 100 - 4 x 100 / 10
      {opCost, 75},                              // 100 - 5 x 100 / 20
      {opLatency, 75},                           // 100 - 40 x 100 / 160
      {opBandwidth, 50},                         // 3000 of 6000
  };
  for (const auto& t : cases)
  {
    // In the last place, where the weight is 1, a criterion's value is the whole score.
    heap.Criteria[0] = opNone;
    heap.Criteria[1] = opNone;
    heap.Criteria[2] = t.Criterion;
    EXPECT_EQ(heap.ScoreChannel(*c), t.Value) << int(t.Criterion);
  }
  // Without maxima: loss, cost and latency count as perfect, the others as 0.
  TChannelTotals empty;
  // A share of a maximum of 0 cannot be computed, so a fixed value has to stand in before the
  // division.
  empty.LargestLatency = 0;
  TChannelPriorityQueue bare(empty);
  const TCase bareCases[] = {
      {opLinkStability, 0}, {opPacketLoss, 100}, {opCost, 100}, {opLatency, 100}, {opBandwidth, 0}};
  for (const auto& t : bareCases)
  {
    bare.Criteria[2] = t.Criterion;
    EXPECT_EQ(bare.ScoreChannel(*c), t.Value) << int(t.Criterion);
  }
}

TEST(ChannelPriorityQueue, PushingAQueuedChannelChangesNothing)
{
  TChannelSet set;
  auto* c = set.Add(0, 1000);
  set.UpdateTotals();
  TChannelPriorityQueue heap(set.Totals);
  heap.Criteria[0] = opBandwidth;
  ASSERT_TRUE(heap.PushChannel(c));
  const uint32_t score = c->Score;
  // The rate falls from 1000 to 10 in both places, so a second push that scored again would show.
  // Changing the score of a queued channel in place could leave the heap out of order.
  set.States[0]->CreditedBandwidthToWAN = 10;
  c->Bandwidth = 10;
  EXPECT_FALSE(heap.PushChannel(c));
  EXPECT_EQ(c->Score, score);
  EXPECT_EQ(c->PushCounter, 1u);
  EXPECT_EQ(heap.GetCount(), 1);
}

TEST(ChannelPriorityQueue, EqualScoresAlternateWhenPushedBackAfterUse)
{
  TChannelSet set;
  auto* a = set.Add(0, 1000);
  auto* b = set.Add(0, 1000);
  set.UpdateTotals();
  TChannelPriorityQueue heap(set.Totals);
  heap.Criteria[0] = opBandwidth;
  heap.PushChannel(a);
  heap.PushChannel(b);
  std::vector<TConnectedTunnelInterface*> order;
  // Each channel goes straight back after its pop and then waits behind its equal, so neither
  // takes every turn.
  for (int i = 0; i < 6; ++i)
  {
    auto* c = heap.PopChannel();
    order.push_back(c);
    heap.PushChannel(c);
  }
  EXPECT_EQ(order, (std::vector<TConnectedTunnelInterface*>{a, b, a, b, a, b}));
}

TEST(ChannelPriorityQueue, RemovalRebuildsWithFreshScoresAndCounters)
{
  TChannelSet set;
  auto* a = set.Add(0, 1000);
  auto* b = set.Add(0, 2000);
  auto* c = set.Add(0, 4000);
  set.UpdateTotals();
  TChannelPriorityQueue heap(set.Totals);
  heap.Criteria[0] = opBandwidth;
  for (auto* ch : {a, b, c})
    heap.PushChannel(ch);
  // a's bandwidth changes: the rebuild re-scores it above b.
  set.States[0]->CreditedBandwidthToWAN = 3000;
  set.UpdateTotals();
  // Taking c out pushes a and b again, which is why their counters reach 2 while c's stays at 1.
  // Now a scores 3000 x 100 / 4000 = 75 against 50 for b; with its old 25 it would have come out
  // last.
  heap.RemoveChannel(c);
  EXPECT_FALSE(heap.Contains(c));
  EXPECT_EQ(heap.GetCount(), 2);
  EXPECT_EQ(a->PushCounter, 2u);
  EXPECT_EQ(b->PushCounter, 2u);
  EXPECT_EQ(c->PushCounter, 1u);
  EXPECT_EQ(a->Score, 75u * 625); // 3000 of the group's 4000, first criterion
  EXPECT_EQ(heap.PopChannel(), a);
  EXPECT_EQ(heap.PopChannel(), b);
  heap.RemoveChannel(c); // not queued: nothing happens
  EXPECT_EQ(heap.GetCount(), 0);
}

TEST(ChannelPriorityQueue, PopsInOrderForRandomScores)
{
  TChannelSet set;
  // The fixed seed gives the same rates on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int i = 0; i < 64; ++i)
    set.Add(0, 1 + static_cast<int32_t>(random() % 500));
  set.UpdateTotals();
  TChannelPriorityQueue heap(set.Totals);
  heap.Criteria[0] = opBandwidth;
  for (auto& c : set.Channels)
    ASSERT_TRUE(heap.PushChannel(c.get()));
  auto* extra = set.Add(0, 1);
  EXPECT_FALSE(heap.PushChannel(extra)); // bounded at 64
  TConnectedTunnelInterface* previous = heap.PopChannel();
  while (auto* c = heap.PopChannel())
  {
    // Rates drawn from 1 to 500 may repeat, so neighbours are allowed to tie.
    EXPECT_GE(heap.CompareChannels(*previous, *c), 0);
    previous = c;
  }
}

TEST(LowestChannelTokenQueue, OrdersByAvailableBytesAndCountsAboveAverage)
{
  TChannelSet set;
  auto* a = set.Add(0, 1000);
  auto* b = set.Add(0, 2000);
  auto* c = set.Add(0, 4000);
  set.UpdateTotals();
  // What a channel can take is the smaller of its credit and its socket's free space: 5000 and
  // 3000 give 3000, while b's credit of 1000 counts against 100000 free.
  a->Credit = 5000;
  set.Sockets[0]->Free = 3000; // a: 3000
  b->Credit = 1000;            // b: 1000
  c->Credit = 9000;
  set.Sockets[2]->Free = 8000; // c: 8000
  TChannelPriorityQueue heap(set.Totals);
  heap.Criteria[0] = opBandwidth;
  for (auto* ch : {a, b, c})
    heap.PushChannel(ch);
  TLowestChannelTokenQueue tokens;
  tokens.FillFromHeap(heap);
  EXPECT_EQ(tokens.GetRemaining(), 3);
  // The sum 109375 / 3 is cut to 36458; only c with 62500 lies above it, as b has 31250.
  EXPECT_EQ(tokens.AverageScore(), (25 + 50 + 100) * 625 / 3);
  EXPECT_EQ(tokens.AboveAverageCount(), 1);
  EXPECT_EQ(tokens.Peek(), b);
  EXPECT_EQ(tokens.Pop(), b);
  EXPECT_EQ(tokens.Pop(), a);
  EXPECT_EQ(a->AvailableBytes, 3000u);
  EXPECT_EQ(tokens.Pop(), c);
  EXPECT_EQ(tokens.Pop(), nullptr);
  EXPECT_EQ(tokens.GetRemaining(), 0);
}

TEST(LowestChannelTokenQueue, EmptyHeap)
{
  TChannelTotals totals;
  TChannelPriorityQueue heap(totals);
  TLowestChannelTokenQueue tokens;
  // With no channels the average has to come out as 0 without dividing by the count.
  tokens.FillFromHeap(heap);
  EXPECT_EQ(tokens.Size(), 0);
  EXPECT_EQ(tokens.AverageScore(), 0);
  EXPECT_EQ(tokens.Pop(), nullptr);
}

TEST(ChannelTotals, InactiveChannelsKeepTheSmallestActiveLatencyUnset)
{
  TChannelSet set;
  set.Add(3, 1000, false);
  set.Add(7, 3000, false);
  set.States[0]->AverageLatency = 30;
  set.States[0]->SendingBandwidth = 900;
  set.States[1]->SendingBandwidth = 4000;
  set.UpdateTotals();
  // Inactive channels are passed over in the search for the smallest latency, so its start value
  // of 50000 remains. The largest cost and latency do include them.
  EXPECT_EQ(set.Totals.SmallestActiveLatency, 50000);
  EXPECT_EQ(set.Totals.ActiveCount, 0);
  EXPECT_EQ(set.Totals.LargestCost, 7);
  EXPECT_EQ(set.Totals.LargestLatency, 30);
  EXPECT_EQ(set.Totals.TotalBandwidth, 4000u);
  // Headroom is the rate less what is being sent, not below 0: 1000 - 900 = 100, and 3000 - 4000
  // counts as 0. The used rate is the total less that, 4000 - 100 = 3900, not the 4900 the states
  // report as sent.
  EXPECT_EQ(set.Totals.TotalHeadroom, 100u);
  EXPECT_EQ(set.Totals.UsedBandwidth, 3900u);
  EXPECT_TRUE(set.Totals.LowHeadroom);
  set.Channels[1]->Active = true;
  set.States[1]->AverageLatency = 12;
  set.States[1]->SpeedTestRunning = true; // headroom kept from the last update
  set.States[1]->SendingBandwidth = 0;
  set.UpdateTotals();
  EXPECT_EQ(set.Totals.SmallestActiveLatency, 12);
  EXPECT_EQ(set.Totals.ActiveCount, 1);
  // Nothing is being sent any more, so a fresh figure would be 3000; the running speed test keeps
  // the earlier 0.
  EXPECT_EQ(set.Channels[1]->Headroom, 0u);
}

TEST(ConnectedTunnelInterface, ProbeIdsWrapAndLatencyIsHandedOnChangeOnly)
{
  TTunnelChannelState state;
  TConnectedTunnelInterface channel(&state, nullptr);
  channel.ProbeCounter = 254;
  EXPECT_EQ(channel.NextProbeID(), 255u);
  EXPECT_EQ(channel.NextProbeID(), 0u);
  EXPECT_EQ(channel.NextProbeID(), 1u);
  channel.SetLatency(100);
  EXPECT_EQ(state.Latency.Mean, 100);
  // The first sample becomes the mean, and half of it the deviation.
  EXPECT_EQ(state.Latency.Deviation, 50);
  channel.SetLatency(100); // same value: the estimate does not move
  EXPECT_EQ(state.Latency.Deviation, 50);
  channel.SetLatency(20);
  // A later sample moves the average by an eighth of the difference: 100 - 80 / 8 = 90.
  EXPECT_EQ(state.AverageLatency, 90);
  channel.SetDropped(true, 77);
  EXPECT_TRUE(channel.Dropped);
  EXPECT_EQ(channel.DropTick, 77);
  // This channel is dropped and has no socket, so it must offer no space.
  EXPECT_EQ(channel.GetSendBufferSpace(), 0u);
}

} // namespace
} // namespace corvalin
