/*
 * Pins the integer arithmetic of the latency estimate and of the ring-based histories to worked
 * numbers. An update moves the mean by an eighth of the error and the deviation a quarter of the
 * way to the error's size; the timeout is then 1.3 means plus six deviations. The ring tests push
 * values through a fixed window until it wraps, first directly and then through a history that
 * scales and caps its input.
 */
#include "bonding/latencyestimate.h"
#include "routingcore/movingaveragering.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(LatencyEstimate, InitTakesHalfTheSampleAsDeviation)
{
  TLatencyEstimate e;
  InitLatencyEstimate(e, 7);
  EXPECT_EQ(e.Mean, 7);
  EXPECT_EQ(e.Deviation, 3);
}

TEST(LatencyEstimate, UpdateAndTimeoutTable)
{
  struct TCase
  {
    int32_t Mean, Deviation, Sample, NewMean, NewDeviation, Timeout;
  };
  // First row: the error is 20 - 100 = -80, so the mean drops by 10 to 90 and the deviation
  // becomes (3 x 50 + 80) / 4 = 57.
  const TCase cases[] = {
      {100, 50, 20, 90, 57, 459}, // 117 + 342
      {100, 0, 108, 101, 2, 143}, // 131.3 + 12 -> 143
      {0, 0, 5, 0, 1, 6},         // err 5: mean stays (5/8 = 0), deviation 5/4
      {10, 0, -6, 8, 4, 34},      // negative sample truncates toward zero: (80-16)/8
      {5, 0, 5, 5, 0, 6},         // 6.5 rounds to the even 6
      {15, 0, 15, 15, 0, 20},     // 19.5 rounds to the even 20
      {-5, 0, -5, -5, 0, -6},     // -6.5 rounds to the even -6
  };
  for (const auto& c : cases)
  {
    TLatencyEstimate e{c.Mean, c.Deviation};
    EXPECT_EQ(UpdateLatencyEstimate(e, c.Sample), c.NewMean) << c.Mean << " " << c.Sample;
    EXPECT_EQ(e.Deviation, c.NewDeviation) << c.Mean << " " << c.Sample;
    EXPECT_EQ(GetLatencyEstimateTimeout(e), c.Timeout) << c.Mean << " " << c.Sample;
  }
}

TEST(LatencyEstimate, LargeValuesDoNotOverflowIn32Bits)
{
  // Eight times this mean, and three times this deviation, no longer fit in int32_t, so the
  // intermediate sums need a wider type.
  TLatencyEstimate e{2000000000, 1000000000};
  UpdateLatencyEstimate(e, 2000000000);
  EXPECT_EQ(e.Mean, 2000000000);
  EXPECT_EQ(e.Deviation, 750000000);
}

TEST(MovingAverageRing, FourEntriesStartedAtTen)
{
  TMovingAverageRing ring(4, 10);
  EXPECT_EQ(ring.Average(), 10);
  ring.AddValue(50);
  EXPECT_EQ(ring.Average(), 20);
  EXPECT_EQ(ring.GetRecent(0), 50);
  EXPECT_EQ(ring.GetRecent(1), 10);
  for (int v : {60, 70, 80})
    ring.AddValue(v);
  EXPECT_EQ(ring.Sum(), 260);
  EXPECT_EQ(ring.GetRecent(3), 50);
  ring.AddValue(0); // overwrites 50, wraps the head
  EXPECT_EQ(ring.Average(), 52);
  EXPECT_EQ(ring.GetRecent(0), 0);
  EXPECT_EQ(ring.GetRecent(4), 0); // modulo the size
}

TEST(SocketPerformanceHistory, AddsPerIntervalValuesAndCapsTheLoss)
{
  TSocketPerformanceHistory history(TSocketPerformanceHistory::ChannelHistoryLength);
  EXPECT_EQ(history.LatestLoss(), 0);
  // The first two values are stored divided by 1000 with the remainder dropped, so 999 becomes 0;
  // a loss of 250 is held at 100.
  history.AddInterval(123456, 999, 250);
  EXPECT_EQ(history.First().GetRecent(0), 123);
  EXPECT_EQ(history.Second().GetRecent(0), 0);
  EXPECT_EQ(history.LatestLoss(), 100);
  history.AddInterval(0, 0, 7);
  EXPECT_EQ(history.LatestLoss(), 7);
  EXPECT_EQ(history.Loss().Sum(), 107);
}

} // namespace
} // namespace corvalin
