/*
 * Checks how many bytes make a slower channel worth its latency, and which round trip
 * DetourRoundTrip takes from a channel's samples, floor and unanswered probe. The table rows fill
 * a TChannelDetour with round trips and rates, then ask DetourBytes about one channel. Entries
 * stay until Clear, and Add drops those beyond Capacity.
 */
#include "bonding/channeldetour.h"

#include "bonding/connectedtunnelinterface.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace corvalin
{
namespace
{

TEST(ChannelDetourTest, TheBytesFromWhichAChannelIsWorthItsLatency)
{
  struct TCase
  {
    const char* Name;
    std::vector<std::pair<uint32_t, uint32_t>> Channels; // round trip ms, KBit/s
    uint32_t Latency;
    uint32_t Queued, Bandwidth; // the channel's send queue and rate
    uint64_t Bytes;
  };
  // The bytes are half the round trip difference to the fastest channel, plus the time the
  // channel's own queue needs, times the summed rate of the faster channels. Milliseconds times
  // KBit/s over 8 gives bytes: 30 x 100000 / 8 = 375000. With no faster channel the result is 0,
  // whatever the queue.
  const TCase Cases[] = {
      {"no channel", {}, 80, 0, 0, 0},
      {"the fastest itself", {{20, 100000}, {80, 5000}}, 20, 0, 0, 0},
      {"the fastest with a queue", {{20, 100000}, {80, 5000}}, 20, 50000, 100000, 0},
      {"as fast as the fastest", {{20, 100000}, {20, 5000}}, 20, 0, 0, 0},
      // 30 ms one way at 100 Mbit/s; the other slow channel is not faster.
      {"four times the round trip", {{20, 100000}, {80, 5000}, {80, 5000}}, 80, 0, 5000, 375000},
      // And 4 ms more for 2500 bytes at 5 Mbit/s.
      {"four times the round trip, a queue", {{20, 100000}, {80, 5000}}, 80, 2500, 5000, 425000},
      // 10 ms one way at 50 Mbit/s.
      {"the middle of three", {{10, 50000}, {30, 20000}, {50, 10000}}, 30, 0, 20000, 62500},
      // 20 ms one way at 50 + 20 Mbit/s.
      {"the slowest of three", {{10, 50000}, {30, 20000}, {50, 10000}}, 50, 0, 10000, 175000},
      {"slower than every listed channel", {{10, 50000}, {30, 20000}}, 90, 0, 0, 40 * 70000 / 8},
  };
  for (const TCase& C : Cases)
  {
    TChannelDetour Detour;
    Detour.Clear();
    for (const auto& [Latency, Bandwidth] : C.Channels)
      Detour.Add(Latency, Bandwidth);
    EXPECT_EQ(Detour.DetourBytes(C.Latency, C.Queued, C.Bandwidth), C.Bytes) << C.Name;
  }
}

TEST(ChannelDetourTest, ChannelsBeyondTheCapacityAreLeftOut)
{
  TChannelDetour Detour;
  Detour.Clear();
  for (int32_t I = 0; I < TChannelDetour::Capacity; ++I)
    Detour.Add(40, 1000);
  // Had this one been counted, the result for 40 ms would be 15 x 100000 / 8 = 187500 bytes
  // instead of 0.
  Detour.Add(10, 100000);
  EXPECT_EQ(Detour.Count(), TChannelDetour::Capacity);
  EXPECT_EQ(Detour.DetourBytes(40), 0u) << "the fast one beyond the capacity never counted";
  Detour.Clear();
  EXPECT_EQ(Detour.Count(), 0);
  EXPECT_EQ(Detour.DetourBytes(40), 0u);
}

TEST(ChannelDetourTest, TheRoundTripIsTheFloorUnlessAProbeWaitsLonger)
{
  struct TCase
  {
    const char* Name;
    int32_t Latest, Average;
    uint32_t Floor;
    int32_t Unanswered;
    uint32_t RoundTrip;
  };
  // The floor counts, or the lower sample while the floor is 0, unless the unanswered probe is
  // older: 20 against 15 stays 20, 20 against 300 becomes 300.
  const TCase Cases[] = {
      {"before the first floor: the lower sample", 30, 50, 0, 0, 30},
      {"the transfer before left its queue in the samples", 120, 110, 20, 0, 20},
      {"a probe in flight younger than the floor", 120, 110, 20, 15, 20},
      {"a dead link: its probe ages past the floor", 300, 20, 20, 300, 300},
      {"a dead link before its latency rose", 20, 20, 20, 90, 90},
  };
  for (const TCase& C : Cases)
  {
    TTunnelChannelState State;
    State.LatestLatency = C.Latest;
    State.AverageLatency = C.Average;
    State.LatencyFloor = C.Floor;
    State.UnansweredProbeMs = C.Unanswered;
    const TConnectedTunnelInterface Channel(&State, nullptr);
    EXPECT_EQ(DetourRoundTrip(Channel), C.RoundTrip) << C.Name;
  }
}

} // namespace
} // namespace corvalin
