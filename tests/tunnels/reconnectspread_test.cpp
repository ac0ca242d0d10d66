#include "tunnels/reconnectspread.h"

#include "tests/support/seededrandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace corvalin
{
namespace
{

// A hub that drops a thousand nodes' channels in one tick gets them back
// over the window, not at once: no 100 ms of the 2 s holds more than a few
// times its share, and every one is back within the window.
TEST(ReconnectSpread, ChannelsDroppedTogetherComeBackSpreadOverTheWindow)
{
  constexpr uint32_t Channels = 3000;
  TSeededRandom random(12345);
  std::vector<TReconnectSpread> spreads(Channels);
  for (TReconnectSpread& spread : spreads)
    spread.InDataMode(1000);
  std::vector<uint32_t> perTick(TReconnectSpread::FirstWindowTicks + 1, 0);
  std::vector<bool> back(Channels, false);
  for (uint32_t now = 5000; now <= 5000 + TReconnectSpread::FirstWindowTicks; ++now)
    for (uint32_t i = 0; i < Channels; ++i)
      if (!back[i] && spreads[i].MayConnect(now, random))
      {
        back[i] = true;
        ++perTick[now - 5000];
      }
  EXPECT_EQ(std::count(back.begin(), back.end(), true), int64_t(Channels));
  const uint32_t share = Channels / uint32_t(perTick.size());
  for (uint32_t n : perTick)
  {
    EXPECT_GT(n, share / 2);
    EXPECT_LT(n, share * 2);
  }
}

// A channel never in data mode, or back in it, connects at once; the pause
// is drawn once per ended connection.
TEST(ReconnectSpread, OnlyAnEndedConnectionDrawsAPause)
{
  TSeededRandom random;
  TReconnectSpread spread;
  EXPECT_TRUE(spread.MayConnect(7, random));
  EXPECT_TRUE(random.Draws.empty());
  spread.InDataMode(10);
  spread.InDataMode(15); // still the same connection
  const bool atOnce = spread.MayConnect(15, random);
  ASSERT_EQ(random.Draws.size(), 1u);
  EXPECT_TRUE(spread.JustEnded());
  EXPECT_EQ(atOnce, random.Draws[0] == 0);
  EXPECT_EQ(spread.WindowTicks(), TReconnectSpread::FirstWindowTicks);
  EXPECT_FALSE(spread.MayConnect(15 + spread.PauseTicks() - 1, random) && spread.PauseTicks() > 0);
  EXPECT_FALSE(spread.JustEnded());
  EXPECT_TRUE(spread.MayConnect(15 + spread.PauseTicks(), random));
  EXPECT_EQ(random.Draws.size(), 1u);
}

} // namespace
} // namespace corvalin
