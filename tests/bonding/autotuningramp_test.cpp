// How fast each autotuning algorithm brings a channel with no configured
// capacity from its start value to the link's rate, and whether it stays
// there without a standing queue, over simulated links with a rate, a round
// trip and a router queue.
#include "bonding/autotuningfactory.h"
#include "tests/bonding/simulatedlink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <numeric>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

struct TRampFigures
{
  double SecondsTo90 = -1;       // -1: never
  uint32_t SettledDelivered = 0; // KBit/s, mean of the last 20 s
  uint32_t SettledLatency = 0;   // ms, mean of the last 20 s
};

TRampFigures Ramp(int32_t Algorithm, uint32_t Rate, uint32_t RoundTrip, uint32_t Seconds)
{
  test::TSimulatedChannel sim(Rate, RoundTrip);
  auto tuning = CreateChannelAutotuning(Algorithm, sim.Dsl, sim.Environment);
  sim.Use(*tuning);
  TRampFigures figures;
  std::deque<uint32_t> second;
  uint64_t delivered = 0;
  uint64_t latency = 0;
  const uint32_t ticks = Seconds * 10;
  const uint32_t settled = ticks - 200;
  for (uint32_t t = 1; t <= ticks; ++t)
  {
    sim.Tick();
    second.push_back(sim.Link.DeliveredKBit());
    if (second.size() > 10)
      second.pop_front();
    const uint64_t mean = std::accumulate(second.begin(), second.end(), uint64_t(0)) / second.size();
    if (figures.SecondsTo90 < 0 && second.size() == 10 && mean * 10 >= uint64_t(Rate) * 9)
      figures.SecondsTo90 = t / 10.0;
    if (t > settled)
    {
      delivered += sim.Link.DeliveredKBit();
      latency += sim.Link.RoundTrip();
    }
  }
  figures.SettledDelivered = uint32_t(delivered / (ticks - settled));
  figures.SettledLatency = uint32_t(latency / (ticks - settled));
  return figures;
}

// Each algorithm on the three links of the two-site set-up (50, 20 and
// 10 Mbit/s with 10, 20 and 40 ms round trips): the seconds until a second's
// delivery first reaches 90 % of the link's rate, at most Seconds90; after
// two minutes the link carries at least 95 % of its rate, and the round
// trip shows no queue beyond the router's own (its round trip plus 20 ms).
TEST(AutotuningRamp, EveryAlgorithmFillsTheLinkWithoutAStandingQueue)
{
  struct TCase
  {
    int32_t Algorithm;
    const char* Name;
    double Seconds90;
  };
  // Rapid, the default, must not keep an administrator waiting; the speed
  // tests of classic and heuristic and the small passive steps are slow by
  // design.
  const TCase cases[] = {
      {atRapid, "rapid", 10},     {atHybrid, "hybrid", 15},   {atHeuristic, "heuristic", 45},
      {atPassive, "passive", 45}, {atClassic, "classic", 90},
  };
  const uint32_t links[][2] = {{50000, 10}, {20000, 20}, {10000, 40}};
  for (const TCase& c : cases)
    for (const auto& link : links)
    {
      const TRampFigures f = Ramp(c.Algorithm, link[0], link[1], 120);
      std::printf("%-9s %5u KBit/s %3u ms: 90 %% after %5.1f s, then %5u KBit/s at %3u ms\n", c.Name, link[0],
                  link[1], f.SecondsTo90, f.SettledDelivered, f.SettledLatency);
      SCOPED_TRACE(std::string(c.Name) + " on " + std::to_string(link[0]));
      EXPECT_GE(f.SecondsTo90, 0);
      EXPECT_LE(f.SecondsTo90, c.Seconds90);
      EXPECT_GE(uint64_t(f.SettledDelivered) * 100, uint64_t(link[0]) * 95);
      EXPECT_LE(f.SettledLatency, 2 * link[1] + 20 + 10);
    }
}

// The default on the two-site links when each channel's unpaced socket, as
// cubic does, keeps its link's router queue full (up to the router's limit of
// a round trip plus 20 ms): each channel must find its own link's rate, not
// one above it that the router's queue absorbs. Before the standing queue's
// cut the rates settled at 1.22 to 1.35 times the links' with the routers'
// queues full (44, 64 and 106 ms), since every way down waited for the
// socket's own buffer to fill.
TEST(AutotuningRamp, TheDefaultFindsEachLinksRateWhenTheRouterQueueFills)
{
  struct TLink
  {
    uint32_t Rate, RoundTrip;
  };
  const TLink links[] = {{50000, 10}, {20000, 20}, {10000, 40}};
  constexpr uint32_t Ticks = 600;
  constexpr uint32_t SettledTicks = 300;
  // The links are independent: each runs on its own (one channel fixture at
  // a time), and their deliveries add up tick by tick.
  std::vector<uint64_t> total(Ticks + 1, 0);
  for (const TLink& l : links)
  {
    test::TSimulatedChannel sim(l.Rate, l.RoundTrip, test::TSimulatedLink::TQueue::Router);
    auto tuning = CreateChannelAutotuning(atRapid, sim.Dsl, sim.Environment);
    sim.Use(*tuning);
    uint64_t maximum = 0, delivered = 0, latency = 0;
    for (uint32_t t = 1; t <= Ticks; ++t)
    {
      sim.Tick();
      total[t] += sim.Link.DeliveredKBit();
      if (t > Ticks - SettledTicks)
      {
        maximum += sim.Dsl.GetMaxBandwidthToWAN();
        delivered += sim.Link.DeliveredKBit();
        latency += sim.Link.RoundTrip();
      }
    }
    const uint64_t max = maximum / SettledTicks;
    const uint64_t carried = delivered / SettledTicks;
    const uint64_t roundTrip = latency / SettledTicks;
    std::printf("%5u KBit/s %2u ms: set %5lu KBit/s, carries %5lu KBit/s at %3lu ms\n", l.Rate, l.RoundTrip,
                (unsigned long)max, (unsigned long)carried, (unsigned long)roundTrip);
    SCOPED_TRACE("link " + std::to_string(l.Rate));
    EXPECT_GE(max * 100, uint64_t(l.Rate) * 85);
    EXPECT_LE(max * 100, uint64_t(l.Rate) * 115);
    EXPECT_GE(carried * 100, uint64_t(l.Rate) * 90);
    // Less than the full router's round trip: the queue drains between
    // the raises.
    EXPECT_LT(roundTrip, l.RoundTrip + sim.Link.RouterLimitMs());
  }
  const uint64_t sum = 80000;
  double secondsTo90 = -1;
  // A second's mean (ten ticks) at 90 % of the sum.
  for (uint32_t t = 10; t <= Ticks && secondsTo90 < 0; ++t)
    if (std::accumulate(total.begin() + (t - 9), total.begin() + t + 1, uint64_t(0)) >= sum * 9)
      secondsTo90 = t / 10.0;
  std::printf("the links' sum: 90 %% after %.1f s\n", secondsTo90);
  EXPECT_GE(secondsTo90, 0);
  EXPECT_LE(secondsTo90, 10);
}

// A queue of other traffic on the probes' way (a download in the other
// direction that pauses for half a second every 10 s, so the empty round
// trip stays known) keeps the default's latency rule standing whatever the
// channel sends. Meanwhile the class gives the channel only 60 % of its
// link for 20 s (the other channels carry the rest), then all it takes. The
// channel must not be held under what its link carries: before, the
// standing queue cut it to nine tenths of the best second of each window and
// held every raise, so it sank while given less and never rose again (on the
// 50 Mbit/s link to 24.3 Mbit/s for good); a drain that does not bring the
// latency down now marks the queue as another's.
TEST(AutotuningRamp, AQueueOfOtherTrafficNeverHoldsTheChannelUnderItsLink)
{
  struct TLink
  {
    uint32_t Rate, RoundTrip;
  };
  const TLink links[] = {{50000, 10}, {10000, 40}};
  constexpr uint32_t ForeignMs = 60;
  for (const TLink& l : links)
  {
    test::TSimulatedChannel sim(l.Rate, l.RoundTrip);
    auto tuning = CreateChannelAutotuning(atRapid, sim.Dsl, sim.Environment);
    sim.Use(*tuning);
    uint64_t delivered = 0, lowest = UINT64_MAX;
    constexpr uint32_t Ticks = 900;
    for (uint32_t t = 1; t <= Ticks; ++t)
    {
      // 30 s alone on the link, then the other traffic.
      sim.Link.ForeignQueueMs = t > 300 && t % 100 >= 5 ? ForeignMs : 0;
      sim.Given = t > 300 && t <= 500 ? l.Rate * 6 / 10 : UINT32_MAX;
      sim.Tick();
      if (t > 300)
        lowest = std::min<uint64_t>(lowest, sim.Dsl.GetMaxBandwidthToWAN());
      if (t > Ticks - 200)
        delivered += sim.Link.DeliveredKBit();
    }
    const uint64_t carried = delivered / 200;
    std::printf("%5u KBit/s %2u ms, other traffic: lowest rate %5lu KBit/s, then carries %5lu KBit/s\n",
                l.Rate, l.RoundTrip, (unsigned long)lowest, (unsigned long)carried);
    SCOPED_TRACE("link " + std::to_string(l.Rate));
    // Never below what the class gave it.
    EXPECT_GE(lowest * 100, uint64_t(l.Rate) * 55);
    EXPECT_GE(carried * 100, uint64_t(l.Rate) * 90);
  }
}

} // namespace
} // namespace corvalin
