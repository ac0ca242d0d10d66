// How fast each autotuning algorithm brings a channel with no configured
// capacity from its start value to the link's rate, and whether it stays
// there without a standing queue, over simulated links with a rate, a round
// trip and a router queue.
#include "bonding/autotuningfactory.h"
#include "tests/bonding/simulatedlink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <numeric>
#include <string>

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

} // namespace
} // namespace corvalin
