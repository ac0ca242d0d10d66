#include "bonding/packetqueues.h"
#include "bonding/ratefilter.h"
#include "bonding/threadpacketqueue.h"
#include "routingcore/packetbuffer.h"

#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

// Descriptors only: the queues read nothing but Size.
struct TPackets
{
  std::deque<TPacketBuffer> Buffers;
  TPacketBuffer* Make(uint32_t Size)
  {
    Buffers.emplace_back();
    Buffers.back() = TPacketBuffer{};
    Buffers.back().Size = Size;
    return &Buffers.back();
  }
};

TEST(RateFilter, RisesFastFallsSlowAndFollowsAtOnceWithoutConstant)
{
  TRateFilter filter(0.005, 1.0);
  // 100 ms against 5 ms: the rise takes all but e^-20 of the step.
  EXPECT_EQ(filter.Update(1000, 100000), 999);
  EXPECT_EQ(filter.Step(), 100000);
  // 100 ms against 1 s: the fall takes 1 - e^-0.1 = 9.5 % of the way.
  EXPECT_EQ(filter.Update(0, 100000), 904);
  // Alternating steps keep their own coefficients.
  const int64_t rise100 = filter.RiseCoefficient();
  filter.Update(0, 101000);
  EXPECT_NE(filter.RiseCoefficient(), rise100);
  filter.Update(0, 100000);
  EXPECT_EQ(filter.RiseCoefficient(), rise100);
  filter.Reset();
  EXPECT_EQ(filter.Value(), 0);
  EXPECT_EQ(filter.Step(), -1);
  TRateFilter immediate(0, 0);
  EXPECT_EQ(immediate.Update(-7, 1), -7);
  EXPECT_EQ(immediate.Update(12, 5), 12);
}

// The filter as its definition reads, with the coefficient computed afresh
// for every step: what the filter's cached and skipped work must match.
struct TReferenceFilter
{
  static int64_t Coefficient(int64_t Constant, int64_t Step)
  {
    if (Constant <= 0)
      return TRateFilter::One;
    return std::llround(
        (1.0 - std::exp(-(double(Step) / 1000000.0) / (double(Constant) / double(TRateFilter::One)))) *
        double(TRateFilter::One));
  }
  int64_t Update(int64_t Sample, int64_t Step)
  {
    const __int128 Target = __int128(Sample) * TRateFilter::One;
    const int64_t C = Coefficient(Value < Target ? Rise : Fall, Step);
    Value = int64_t(Value + (((Target - Value) * C) >> 32));
    return Value >> 32;
  }
  int64_t Rise;
  int64_t Fall;
  int64_t Value = 0;
};

TEST(RateFilter, FollowsItsDefinitionThroughRepeatsAndStepChanges)
{
  // Samples drawn from a few values so that the filter often sits at its
  // sample (an idle meter's 0 most of all), steps from the meters' mix of
  // sweep and tick intervals and rarer odd ones that evict cached steps.
  struct TCase
  {
    double Rise, Fall;
    uint32_t Seed;
  };
  for (const TCase& c : {TCase{0.005, 1.0, 1}, TCase{1.0, 0.005, 2}, TCase{0.05, 0.05, 3}, TCase{0, 1.0, 4}})
  {
    TRateFilter filter(c.Rise, c.Fall);
    TReferenceFilter reference{std::llround(c.Rise * double(TRateFilter::One)),
                               std::llround(c.Fall * double(TRateFilter::One))};
    uint32_t state = c.Seed;
    auto next = [&state](uint32_t Range)
    {
      state = state * 1103515245u + 12345u;
      return (state >> 8) % Range;
    };
    const int64_t samples[] = {0, 0, 0, 1, 7, 1000, -3, 250000};
    const int64_t steps[] = {1000, 2000, 100000, 101000, 99000, 5000, 3000, 250};
    for (int32_t i = 0; i < 20000; ++i)
    {
      // Runs of one sample settle the filter on it before the next change.
      const int64_t sample = samples[next(8)];
      for (uint32_t run = next(40) + 1; run-- > 0;)
      {
        const int64_t step = next(16) == 0 ? int64_t(next(300000) + 1) : steps[next(8)];
        const int64_t expected = reference.Update(sample, step);
        ASSERT_EQ(filter.Update(sample, step), expected)
            << "case " << c.Seed << ", update " << i << ", sample " << sample << ", step " << step;
        ASSERT_EQ(filter.Value(), reference.Value);
      }
    }
  }
}

TEST(PacketQueues, WREDMaximumBytesAreClamped)
{
  struct TCase
  {
    uint32_t Given, Kept;
  };
  for (auto c : {TCase{131072000, 42949672}, TCase{1000, 164070}, TCase{500000, 500000}})
  {
    TDynamicWREDPacketQueue q(1000, 100, 40, c.Given, 250);
    EXPECT_EQ(q.MaxBytes(), c.Kept);
    EXPECT_EQ(q.ByteLimit(), c.Kept);
  }
}

TEST(PacketQueues, MinThresholdAndRange)
{
  TDynamicWREDPacketQueue q(1000, 100, 100, 1000000, 250);
  struct TCase
  {
    int32_t Given, Min, Range;
  };
  for (auto c : {TCase{40, 40, 60}, TCase{120, 100, 0}, TCase{0, 0, 100}, TCase{-5, 0, 100}})
  {
    q.SetMinThreshold(c.Given);
    EXPECT_EQ(q.MinThreshold(), c.Min);
    EXPECT_EQ(q.ThresholdRange(), c.Range);
  }
}

TEST(PacketQueues, RateOfOneIntervalAndTheIdleFreeze)
{
  TManualClock clock;
  TPackets packets;
  TDynamicPacketQueue q(0, 100, 4, -1);
  q.SetClock(&clock);
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(q.PushPacket(packets.Make(1500)));
  EXPECT_EQ(q.EnqueuedBytes(), 150000);
  for (int i = 0; i < 99; ++i)
    q.Pop();
  clock.Advance(100);
  q.Pop(); // the 150000th byte closes the interval
  EXPECT_EQ(q.DequeuedBytes(), 150000);
  EXPECT_EQ(q.LastRate(), 11718); // ((150000 x 1000 / 100) x 8) / 1024
  EXPECT_EQ(q.AveragedRate(), 5859);
  EXPECT_GT(q.EstimatedRate(), 5800);
  // Quiet from now on: the estimate decays to 0, then ten intervals freeze it.
  int intervals = 0;
  while (q.IdleCount() < TAbstractMeteredPacketSource::IdleIntervalsToFreeze && intervals < 2000)
  {
    clock.Advance(100);
    EXPECT_EQ(q.Pop(), nullptr);
    ++intervals;
  }
  EXPECT_EQ(q.IdleCount(), 10);
  EXPECT_EQ(q.EstimatedRate(), 0);
  EXPECT_EQ(q.DequeuedBytes(), 150000); // an empty pop counts nothing
  EXPECT_TRUE(q.Frozen());
  // A packet taken out within an interval is not yet counted: the idle
  // count still says frozen, but the next interval starts the filter again.
  q.PushPacket(packets.Make(1024));
  clock.Advance(50);
  q.Pop();
  EXPECT_EQ(q.IdleCount(), 10);
  EXPECT_FALSE(q.Frozen());
  // The first byte after the freeze restarts the filter from nothing.
  clock.Advance(50);
  q.Pop();
  EXPECT_FALSE(q.Frozen());
  EXPECT_EQ(q.IdleCount(), 0);
  EXPECT_EQ(q.LastRate(), 80);
  EXPECT_EQ(q.EstimatedRate(), 39); // averaged (80 + 0) / 2, the 5 ms rise takes it all
}

TEST(PacketQueues, BoundedQueueRefusesPastItsMaximum)
{
  TPackets packets;
  TDynamicPacketQueue q(0, 100, 2, 2);
  EXPECT_TRUE(q.PushPacket(packets.Make(10)));
  EXPECT_TRUE(q.PushPacket(packets.Make(20)));
  EXPECT_FALSE(q.PushPacket(packets.Make(30)));
  EXPECT_EQ(q.EnqueuedBytes(), 30);
  EXPECT_EQ(q.PeekPacketSize(), 10u);
}

TEST(PacketQueues, ByteLimitFollowsTheRateWithinTheBudget)
{
  TManualClock clock;
  TPackets packets;
  // 80000 KBit/s = 10000 bytes/ms; 250 ms of it is 2500000 bytes.
  TDynamicWREDPacketQueue q(80000, 100, 40, 131072000, 250);
  q.SetClock(&clock);
  clock.Advance(100);
  q.UpdateMeterNow();
  EXPECT_GE(q.ByteLimit(), TDynamicWREDPacketQueue::SmallestByteLimit);
  EXPECT_LE(q.ByteLimit(), 2500000u);
  // With nothing sent the estimate falls and the limit reaches its floor.
  for (int i = 0; i < 200; ++i)
  {
    clock.Advance(100);
    q.UpdateMeterNow();
  }
  EXPECT_EQ(q.ByteLimit(), TDynamicWREDPacketQueue::SmallestByteLimit);
}

TEST(PacketQueues, AveragedFillRisesWithQueuedBytes)
{
  TManualClock clock;
  TPackets packets;
  TDynamicWREDPacketQueue q(0, 100, 40, 1000, 250); // limit 164070
  q.SetClock(&clock);
  for (int i = 0; i < 55; ++i) // 82500 bytes: half the limit
  {
    auto* p = packets.Make(1500);
    ASSERT_TRUE(q.PushInner(p));
    q.AddEnqueuedBytes(p->Size);
  }
  EXPECT_EQ(q.QueuedBytes(), 82500u);
  for (int i = 0; i < 50; ++i)
  {
    clock.Advance(20);
    q.UpdateMeterNow();
  }
  EXPECT_EQ(q.AveragedFill(), 49); // 50 % approached from below
  // The hard cap: what does not fit below the maximum is refused.
  EXPECT_FALSE(q.PushInner(packets.Make(100000)));
  while (q.Pop() != nullptr)
  {
  }
  EXPECT_EQ(q.QueuedBytes(), 0u);
  for (int i = 0; i < 100; ++i)
  {
    clock.Advance(20);
    q.UpdateMeterNow();
  }
  EXPECT_EQ(q.AveragedFill(), 0);
}

TEST(PacketQueues, FlowBytesFallAsPacketsLeave)
{
  TPackets packets;
  TFlowDynamicWREDPacketQueue q(0, 100, nullptr, 40, 1000000, 250);
  auto* f1 = reinterpret_cast<TPacketFlow*>(0x1000);
  auto* f2 = reinterpret_cast<TPacketFlow*>(0x2000);
  EXPECT_EQ(q.AddFlowBytes(f1, 100), 100u);
  ASSERT_TRUE(q.PushFlowPacket(packets.Make(100), f1));
  EXPECT_EQ(q.AddFlowBytes(f2, 300), 300u);
  ASSERT_TRUE(q.PushFlowPacket(packets.Make(300), f2));
  EXPECT_EQ(q.AddFlowBytes(f1, 50), 150u);
  ASSERT_TRUE(q.PushFlowPacket(packets.Make(50), f1));
  EXPECT_EQ(q.FlowCount(), 2u);
  q.Pop();
  EXPECT_EQ(q.FlowBytes(f1), 50u);
  q.Pop();
  EXPECT_EQ(q.FlowCount(), 1u); // f2's last byte left
  q.SubtractFlowBytes(f1, 500); // not below 0: the entry goes
  EXPECT_EQ(q.FlowCount(), 0u);
  q.Pop();
  EXPECT_EQ(q.FlowCount(), 0u);
}

// Packets leave in the order they came, each once, whatever their sizes, and
// the queued bytes fall with each; the last pop leaves the queue empty. A
// queue's head is fetched ahead as its predecessor leaves, over a span that
// reaches past the small packets' blocks: it must never change what leaves.
TEST(PacketQueues, WREDQueuePopsInOrderDownToEmpty)
{
  const std::vector<std::vector<uint32_t>> cases = {
      {1500}, {40, 1500, 40, 1500}, {1500, 1500, 1500}, {40, 40, 40, 40, 40}, {9000, 40, 1500},
  };
  for (const auto& sizes : cases)
  {
    TPackets packets;
    TFlowDynamicWREDPacketQueue q(0, 100, nullptr, 40, 1000000, 250);
    auto* flow = reinterpret_cast<TPacketFlow*>(0x1000);
    std::vector<TPacketBuffer*> pushed;
    uint32_t bytes = 0;
    for (uint32_t size : sizes)
    {
      pushed.push_back(packets.Make(size));
      ASSERT_TRUE(q.PushFlowPacket(pushed.back(), flow));
      q.AddEnqueuedBytes(size);
      bytes += size;
    }
    for (TPacketBuffer* expected : pushed)
    {
      EXPECT_EQ(q.PeekPacketSize(), expected->Size);
      EXPECT_EQ(q.Pop(), expected);
      bytes -= expected->Size;
      EXPECT_EQ(q.QueuedBytes(), bytes);
    }
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.Pop(), nullptr);
    EXPECT_EQ(q.PeekPacketSize(), 0u);
  }
}

TEST(ThreadPacketQueue, CountersAndPeek)
{
  TPackets packets;
  TThreadPacketQueue q(1024, 100, 10);
  EXPECT_EQ(q.PopPacket(), nullptr);
  EXPECT_EQ(q.EnqueuedTotal(), 0);
  EXPECT_EQ(q.DequeuedTotal(), 0);
  q.PushPacket(packets.Make(100));
  q.PushPacket(packets.Make(200));
  EXPECT_EQ(q.Peek(), nullptr);
  EXPECT_EQ(q.PopPacket()->Size, 100u);
  EXPECT_EQ(q.EnqueuedTotal(), 300);
  EXPECT_EQ(q.DequeuedTotal(), 100);
  EXPECT_EQ(q.QueuedBytes(), 200);
  EXPECT_EQ(q.Count(), 1);
  EXPECT_FALSE(q.IsEmpty());
}

// One pushing and one popping thread, as the bulk-bonding threads use it:
// every packet arrives once, in order, and the totals agree at the end.
TEST(ThreadPacketQueue, CrossThreadPushAndPop)
{
  constexpr int count = 20000;
  TPackets packets;
  for (int i = 0; i < count; ++i)
    packets.Make(static_cast<uint32_t>(i % 1500 + 1));
  TThreadPacketQueue q(1024, 100, 10);
  std::thread pusher(
      [&]
      {
        for (auto& p : packets.Buffers)
          q.PushPacket(&p);
      });
  // The pusher's side reads the popper's estimate while it is written.
  std::atomic<bool> done{false};
  std::thread watcher(
      [&]
      {
        while (!done.load())
          EXPECT_GE(q.SharedEstimatedRate(), 0);
      });
  int64_t bytes = 0;
  for (int i = 0; i < count; ++i)
  {
    TPacketBuffer* p = q.PopPacketWait(5000);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p, &packets.Buffers[static_cast<size_t>(i)]);
    bytes += p->Size;
    EXPECT_GE(q.QueuedBytes(), 0);
  }
  pusher.join();
  done.store(true);
  watcher.join();
  EXPECT_EQ(q.DequeuedTotal(), bytes);
  EXPECT_EQ(q.EnqueuedTotal(), bytes);
  EXPECT_TRUE(q.IsEmpty());
}

} // namespace
} // namespace corvalin
