// Every road by which another thread hands the routing core work for a pass
// rings the loop's waker: a loop that sleeps until its tick wakes at once.
#include "bonding/threadpacketqueue.h"
#include "bonding/tunnelmessageprotocols.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/packetpools.h"
#include "routingcore/routingcoreloop.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace corvalin
{
namespace
{

// Time moves only when the test changes Now, so the poll timeout the loop computes is exact and
// does not depend on how fast the test runs.
class TClockAt : public TClockSource
{
public:
  int64_t Milliseconds() const override { return Now; }
  int64_t Now = 1000;
};

class TRestingStages : public TRoutingCoreLoopStages
{
public:
  bool DataPlaneReady() override { return true; }
  void MaintainPools() override {}
  void SourceReady(TEpollSource&) override {}
  void SourceError(TEpollSource&) override {}
  void AfterPoll() override {}
  // Reporting rest is what lets the loop block in its poll; the test's other thread waits for that
  // sleep before it pushes.
  bool Resting() override { return true; }
  void Tick(int64_t) override {}
  void Millisecond() override {}
};

TEST(LoopWakeRoads, WorkFromAnotherThreadEndsTheSleep)
{
  TPacketMemoryCacheManagers pools{8, 16};
  TTunnelMessageProtocolManager messages{&pools};
  TManagedWaitableThreadPointerQueue* out = nullptr;
  TWaitableThreadPointerQueue* in = nullptr;
  ASSERT_TRUE(messages.RegisterProtocol(10, true, out, in));
  messages.CloseRegistration();
  TThreadPacketQueue groupPackets(1024, 100, 10);

  struct TRoad
  {
    const char* Name;
    std::function<void()> Push;
  };
  const TRoad roads[] = {
      {"a tunnel message", [&] { out->Push(messages.AllocMessagePacket(10)); }},
      {"a bulk bonding packet for a group", [&] { groupPackets.PushPacket(pools.AllocPacket(100, 0)); }},
  };
  TClockAt clock;
  TRestingStages stages;
  TRoutingCoreLoop loop(stages, clock);
  ASSERT_TRUE(loop.Valid());
  // Both queues get the waker before any other thread starts, so no push can race with setting it.
  messages.SetWaker(&loop.Waker());
  groupPackets.SetWaker(&loop.Waker());
  loop.Begin();
  uint64_t wakeups = 0;
  for (const TRoad& road : roads)
  {
    // A full 100 ms makes the tick due, and this pass consumes it. After 10 ms more, the next pass
    // has 100 - 10 = 90 ms left to sleep, which is the timeout checked below.
    clock.Now += 100;
    loop.RunPass(); // the tick
    clock.Now += 10;
    std::thread other(
        [&]
        {
          // Pushing only once the loop sleeps makes each road end a real sleep; an earlier push
          // could be found without one, and the count of rung wakeups would then depend on timing.
          while (!loop.Waker().Sleeping())
            std::this_thread::yield();
          road.Push();
        });
    loop.RunPass();
    other.join();
    EXPECT_EQ(loop.LastPollTimeoutMs(), 90) << road.Name;
    EXPECT_EQ(loop.RungWakeups(), ++wakeups) << road.Name;
  }
  // Message packets go back through the protocol manager and group packets straight to the pools,
  // each by the way it was allocated.
  while (auto* p = static_cast<TPacketBuffer*>(out->Pop()))
    messages.ReleaseMessagePacket(p);
  while (TPacketBuffer* p = groupPackets.PopPacket())
    pools.FreePacket(p, 0);
}

} // namespace
} // namespace corvalin
