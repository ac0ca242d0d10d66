/*
 * Checks how gross and net bytes are counted for each ordered pair of source and destination, and
 * how these counts become samples per minute. Counting adds to a pair's running counters.
 * SampleMinute moves them into the newest place of the pair's rings, sets them back to zero and
 * can hand each amount to a callback. The later tests cover the limit on pairs and counting that
 * overlaps with a visit or with sampling, where no byte may be lost or counted twice.
 */
#include "tunnels/targettraffictotals.h"
#include "tunnels/trafficpairsamples.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

// Visits the whole table and returns null when the pair is absent. Direction matters: (1, 10) and
// (10, 1) are different pairs. The tests keep the returned pointer across later counts and
// samples, so they rely on a pair staying at its address.
const TTrafficPairSamples* FindPair(const TTrafficPairTable& Table, int32_t Source, int32_t Destination)
{
  const TTrafficPairSamples* Found = nullptr;
  Table.ForEachPair(
      [&](const TTrafficPairSamples& Pair)
      {
        if (Pair.Source == Source && Pair.Destination == Destination)
          Found = &Pair;
      });
  return Found;
}

// The newest sample sits at the highest index, and older ones move towards 0.
constexpr int32_t Last = TTrafficPairSamples::Minutes - 1;

TEST(TrafficPairSamples, EachDirectionIsItsOwnPairAndSamplesOnlyAtTheMinute)
{
  TTargetTrafficTotals Totals;
  const int32_t LAN = 1, Control = 2, Tunnel = 10;
  // The gross size comes before the net size. The two packets in this direction add up to 1540 +
  // 140 = 1680 gross and 1500 + 100 = 1600 net.
  Totals.CountTraffic(LAN, Tunnel, 1540, 1500, 1);
  Totals.CountTraffic(LAN, Tunnel, 140, 100, 1);
  Totals.CountTraffic(Tunnel, LAN, 600, 600, 1);
  Totals.CountTraffic(Control, Tunnel, 80, 0, 1); // control messages: gross only

  const TTrafficPairTable& Pairs = Totals.Pairs();
  ASSERT_EQ(Pairs.PairCount(), 3);
  const TTrafficPairSamples* Out = FindPair(Pairs, LAN, Tunnel);
  const TTrafficPairSamples* In = FindPair(Pairs, Tunnel, LAN);
  const TTrafficPairSamples* Ctl = FindPair(Pairs, Control, Tunnel);
  ASSERT_TRUE(Out && In && Ctl);
  // The destination fills the upper 32 bits and the source the lower ones. The cast has to come
  // before the shift, as shifting a 32-bit value by 32 is undefined.
  EXPECT_EQ(Out->Key, (uint64_t(Tunnel) << 32) | uint64_t(LAN));
  // Nothing in the rings before the first sample.
  EXPECT_EQ(Out->Gross[Last], 0);
  EXPECT_EQ(Out->Current.Gross.load(), 1680);
  EXPECT_EQ(Out->Current.Net.load(), 1600);

  std::vector<std::tuple<int32_t, int32_t, int64_t, int64_t>> Sampled;
  Totals.Pairs().SampleMinute([&](const TTrafficPairSamples& Pair, int64_t Gross, int64_t Net)
                              { Sampled.emplace_back(Pair.Source, Pair.Destination, Gross, Net); });
  // In the order the pairs appeared.
  const std::vector<std::tuple<int32_t, int32_t, int64_t, int64_t>> Expected = {
      {LAN, Tunnel, 1680, 1600}, {Tunnel, LAN, 600, 600}, {Control, Tunnel, 80, 0}};
  EXPECT_EQ(Sampled, Expected);
  EXPECT_EQ(Out->Gross[Last], 1680);
  EXPECT_EQ(Out->Net[Last], 1600);
  EXPECT_EQ(Ctl->Gross[Last], 80);
  EXPECT_EQ(Ctl->Net[Last], 0);
  EXPECT_EQ(Out->Current.Gross.load(), 0);

  // The next minute moves it one place towards the old end.
  Totals.CountTraffic(LAN, Tunnel, 10, 10, 1);
  Totals.Pairs().SampleMinute();
  EXPECT_EQ(Out->Gross[Last - 1], 1680);
  EXPECT_EQ(Out->Gross[Last], 10);
  // A pair without traffic in the minute still gets a sample of 0, which keeps the rings of all
  // pairs on the same minute.
  EXPECT_EQ(In->Gross[Last], 0);
}

TEST(TrafficPairSamples, AMinuteLeavesTheRingAfterADay)
{
  TTrafficPairTable Table;
  Table.Count(1, 2, 500, 400);
  Table.SampleMinute();
  const TTrafficPairSamples* Pair = FindPair(Table, 1, 2);
  ASSERT_NE(Pair, nullptr);
  // One sample is already taken, so the loop starts at 1 and adds Minutes - 1 more. That moves the
  // 500 bytes from the last place to index 0, and the next sample pushes them out.
  for (int32_t I = 1; I < TTrafficPairSamples::Minutes; ++I)
    Table.SampleMinute();
  EXPECT_EQ(Pair->Gross[0], 500);
  EXPECT_EQ(Pair->Net[0], 400);
  Table.SampleMinute();
  for (int32_t I = 0; I < TTrafficPairSamples::Minutes; ++I)
    ASSERT_EQ(Pair->Gross[I] + Pair->Net[I], 0) << I;
}

TEST(TrafficPairSamples, AFullTableCountsTheRefusedPacketsAndDoesNotGrow)
{
  TTargetTrafficTotals Totals;
  for (int32_t I = 0; I < TTrafficPairTable::MaxPairs; ++I)
    Totals.CountTraffic(1, 100 + I, 10, 10, 1);
  EXPECT_EQ(Totals.Pairs().PairCount(), TTrafficPairTable::MaxPairs);
  EXPECT_EQ(Totals.Pairs().RefusedPackets(), 0u);

  // The pair (2, 3) is new and finds no room. Both packets are counted as refused, so the counter
  // stands for packets and not for pairs.
  Totals.CountTraffic(2, 3, 10, 10, 1);
  Totals.CountTraffic(2, 3, 10, 10, 1);
  EXPECT_EQ(Totals.Pairs().PairCount(), TTrafficPairTable::MaxPairs);
  EXPECT_EQ(Totals.Pairs().RefusedPackets(), 2u);
  // The totals still count them; known pairs still count.
  EXPECT_EQ(Totals.Totals(2).InPackets, 2u);
  Totals.CountTraffic(1, 100, 5, 5, 1);
  EXPECT_EQ(FindPair(Totals.Pairs(), 1, 100)->Current.Gross.load(), 15);
  EXPECT_EQ(Totals.Pairs().RefusedPackets(), 2u);
}

// A reader holding the pair lock (a page copying the graphs, a minute tick)
// never holds up the routing core, not even for a pair's first packet.
TEST(TrafficPairSamples, ANewPairIsCountedWhileAReaderHoldsThePairLock)
{
  TTrafficPairTable Table;
  Table.Count(1, 2, 10, 10);
  int32_t Visited = 0;
  Table.ForEachPair(
      [&](const TTrafficPairSamples&)
      {
        ++Visited;
        std::thread RoutingCore([&] { Table.Count(3, 4, 7, 5); });
        // Joining inside the callback makes the visit wait for the other thread. If Count needed
        // the lock that the visit holds, the test would hang here.
        RoutingCore.join();
      });
  // The pair added during the visit is not visited in the same pass. Otherwise a second thread
  // would count again and the 7 below would be 14.
  EXPECT_EQ(Visited, 1);
  EXPECT_EQ(Table.PairCount(), 2);
  const TTrafficPairSamples* Pair = FindPair(Table, 3, 4);
  ASSERT_NE(Pair, nullptr);
  EXPECT_EQ(Pair->Current.Gross.load(), 7);
  EXPECT_EQ(Pair->Current.Net.load(), 5);
}

// The routing core counts while the accounting thread closes minutes: every
// byte ends up in exactly one minute.
TEST(TrafficPairSamples, CountsDuringTheMinuteTickAreNeitherLostNorDoubled)
{
  TTrafficPairTable Table;
  constexpr int32_t Packets = 200000;
  std::atomic<bool> Done{false};
  // A plain integer is enough: only the ticker adds to it until the join, and the main thread
  // touches it only afterwards.
  int64_t SampledGross = 0;
  std::thread Ticker(
      [&]
      {
        while (!Done.load())
          Table.SampleMinute([&](const TTrafficPairSamples&, int64_t Gross, int64_t)
                             { SampledGross += Gross; });
      });
  // The sources run from 1 to 4, so four pairs are created and filled while the ticker is
  // sampling.
  for (int32_t I = 0; I < Packets; ++I)
    Table.Count(1 + I % 4, 7, 3, 2);
  Done.store(true);
  Ticker.join();
  // Collects what was counted after the ticker's last sample. Without it the sum could fall short
  // of 200000 * 3 = 600000.
  Table.SampleMinute([&](const TTrafficPairSamples&, int64_t Gross, int64_t) { SampledGross += Gross; });
  EXPECT_EQ(SampledGross, int64_t(Packets) * 3);
}

} // namespace
} // namespace corvalin
