// The hand-off between the routing core and a capture thread: registration
// at the next tick, one copy per listener, the bounds on what a slow capture
// may hold, and the end of a capture (from its own thread, and when the
// routing core stops first) with every copy back in the pool.
#include "routingcore/packetcapturer.h"

#include "tests/routingcore/capturetesting.h"
#include "tests/routingcore/packetloader.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

namespace corvalin::test
{
namespace
{

constexpr int32_t Watched = 7;
constexpr int32_t Other = 8;

int64_t FreeBlocks(const TPacketMemoryCacheManagers& Pools)
{
  int64_t n = 0;
  for (int32_t c = 0; c < PacketClassCount; ++c)
    n += Pools.Pool(c).FreeCount();
  return n;
}

class PacketCapturerTest : public ::testing::Test
{
protected:
  PacketCapturerTest()
  {
    // The copies' blocks exist before the counts are taken.
    std::vector<TPacketBuffer*> warm;
    for (int i = 0; i < 40; ++i)
      warm.push_back(Pools().AllocPacket(uint32_t(FBytes.size()), 1));
    for (auto* p : warm)
      Pools().FreePacket(p, 1);
    FFreeAtStart = FreeBlocks(Pools());
  }

  TPacketMemoryCacheManagers& Pools() { return FLoader.Pools(); }
  const TPacketBuffer& Packet() { return *FPacket; }
  TCaptureSettings Settings(uint32_t MaxPending = 0, uint32_t MaxPackets = 0)
  {
    TCaptureSettings s{};
    s.MaxPending = MaxPending;
    s.MaxPackets = MaxPackets;
    return s;
  }
  void EndOnItsThread(std::unique_ptr<TCaptureListener>& Listener)
  {
    EndCaptureOnItsThread(FCapturer, Listener);
  }

  std::vector<uint8_t> FBytes = IPv4(17, "192.168.1.5", "10.20.0.7", UDP(4000, 53, 12));
  TPacketLoader FLoader;
  TPacketBuffer* FPacket = FLoader.Load(FBytes);
  TManualClock FClock;
  TPacketCapturer FCapturer{Pools()};
  int64_t FFreeAtStart = 0;
};

TEST_F(PacketCapturerTest, ListenersStartAtTheNextTickAndEachGetsItsOwnCopy)
{
  auto first = std::make_unique<TCaptureListener>(FCapturer, Watched, Settings(), FClock);
  auto second = std::make_unique<TCaptureListener>(FCapturer, Watched, Settings(), FClock);
  EXPECT_FALSE(FCapturer.Active());
  EXPECT_FALSE(FCapturer.CapturePacket(Watched, Packet())) << "not before the routing core's tick";

  FCapturer.Maintain();
  ASSERT_TRUE(FCapturer.Active());
  EXPECT_EQ(2, FCapturer.ListenerCount());
  FClock.Advance(250);
  EXPECT_FALSE(FCapturer.CapturePacket(Other, Packet())) << "a target nobody watches";
  EXPECT_TRUE(FCapturer.CapturePacket(Watched, Packet()));

  TPacketBuffer* a = first->PopCaptured(0);
  TPacketBuffer* b = second->PopCaptured(0);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a, b);
  EXPECT_NE(&Packet(), a);
  EXPECT_EQ(nullptr, first->PopCaptured(0)) << "one packet, one copy each";
  for (TPacketBuffer* copy : {a, b})
  {
    EXPECT_EQ(std::vector<uint8_t>(FBytes), std::vector<uint8_t>(copy->L3, copy->L3 + copy->Size));
    EXPECT_EQ(250u, copy->ArrivalTime) << "ms on the listener's time base";
    EXPECT_EQ(0, std::memcmp(&Packet().Hash, &copy->Hash, FlowKeyBytes));
  }
  first->ReturnPacket(a);
  second->ReturnPacket(b);

  // Removing one leaves the other running.
  EndOnItsThread(first);
  EXPECT_EQ(1, FCapturer.ListenerCount());
  EXPECT_TRUE(FCapturer.CapturePacket(Watched, Packet()));
  TPacketBuffer* c = second->PopCaptured(0);
  ASSERT_NE(nullptr, c);
  second->ReturnPacket(c);
  EndOnItsThread(second);
  EXPECT_FALSE(FCapturer.Active());
  EXPECT_FALSE(FCapturer.CapturePacket(Watched, Packet()));
  EXPECT_EQ(FFreeAtStart, FreeBlocks(Pools())) << "every copy back in the pool";
}

TEST_F(PacketCapturerTest, ASlowCaptureHoldsAtMostItsBoundAndLosesTheRest)
{
  struct TCase
  {
    const char* Name;
    uint32_t MaxPending;
    uint32_t MaxPackets;
    int32_t Offered;
    uint64_t Queued;
    uint64_t Lost;
  };
  const TCase cases[] = {
      {"pending bound", 5, 0, 12, 5, 7},
      {"packet limit", 50, 4, 12, 4, 0},
      {"bound above the limit", TCaptureSettings::MaxPendingLimit + 10, 0, 3, 3, 0},
  };
  for (const auto& c : cases)
  {
    auto listener =
        std::make_unique<TCaptureListener>(FCapturer, Watched, Settings(c.MaxPending, c.MaxPackets), FClock);
    FCapturer.Maintain();
    for (int32_t i = 0; i < c.Offered; ++i)
      FCapturer.CapturePacket(Watched, Packet());
    EXPECT_EQ(c.Queued, listener->CapturedCount()) << c.Name;
    EXPECT_EQ(c.Lost, listener->Lost()) << c.Name;
    // Never consumed: the end of the capture frees them.
    EndOnItsThread(listener);
    EXPECT_EQ(FFreeAtStart, FreeBlocks(Pools())) << c.Name;
  }
}

TEST_F(PacketCapturerTest, ReturnedCopiesAreFreedAtTheTickAndAReserveFlagDoesNotFollowTheCopy)
{
  auto listener = std::make_unique<TCaptureListener>(FCapturer, Watched, Settings(), FClock);
  FCapturer.Maintain();
  FPacket->Flags |= pfSpareReserve;
  TPacketMemoryCacheManagers::BindToReserve(*FPacket);
  FCapturer.CapturePacket(Watched, Packet());
  FPacket->Flags &= ~pfSpareReserve;
  FPacket->ReserveMark = 0;
  TPacketBuffer* copy = listener->PopCaptured(0);
  ASSERT_NE(nullptr, copy);
  EXPECT_FALSE(TPacketMemoryCacheManagers::IsReservePacket(*copy))
      << "the copy belongs to the pool, not to a reserve";
  const int64_t held = FreeBlocks(Pools());
  listener->ReturnPacket(copy);
  EXPECT_EQ(held, FreeBlocks(Pools())) << "the capture thread never frees";
  FCapturer.Maintain();
  EXPECT_EQ(held + 1, FreeBlocks(Pools()));
  EndOnItsThread(listener);
}

TEST_F(PacketCapturerTest, OneCaptureTooManyIsFinishedAtOnce)
{
  std::vector<std::unique_ptr<TCaptureListener>> running;
  for (int32_t i = 0; i < TPacketCapturer::MaxListeners; ++i)
    running.push_back(std::make_unique<TCaptureListener>(FCapturer, Watched, Settings(), FClock));
  auto extra = std::make_unique<TCaptureListener>(FCapturer, Other, Settings(), FClock);
  FCapturer.Maintain();
  EXPECT_EQ(TPacketCapturer::MaxListeners, FCapturer.ListenerCount());
  EXPECT_TRUE(extra->Finished());
  EXPECT_FALSE(FCapturer.CapturePacket(Other, Packet()));
  extra.reset(); // does not wait for a tick
  for (auto& listener : running)
    EndOnItsThread(listener);
  EXPECT_EQ(0, FCapturer.ListenerCount());
}

// The capture thread blocks while the routing core captures in bursts: it
// gets every copy the routing core queued, and no wait of its runs out while
// a copy is queued.
TEST_F(PacketCapturerTest, ABlockedCaptureThreadGetsEveryCopy)
{
  constexpr uint32_t Packets = 20000;
  // Blocks for every copy that can be out at once (the pending bound and
  // the returned ones of a burst) exist before the count is taken.
  std::vector<TPacketBuffer*> warm;
  for (uint32_t i = 0; i < 3 * TCaptureSettings::DefaultMaxPending; ++i)
    warm.push_back(Pools().AllocPacket(uint32_t(FBytes.size()), 1));
  for (auto* p : warm)
    Pools().FreePacket(p, 1);
  const int64_t freeAtStart = FreeBlocks(Pools());
  auto listener = std::make_unique<TCaptureListener>(FCapturer, Watched, Settings(), FClock);
  FCapturer.Maintain();
  std::atomic<uint64_t> expected{UINT64_MAX};
  uint64_t received = 0;
  bool timedOut = false;
  std::thread capture(
      [&]
      {
        while (received < expected)
        {
          TPacketBuffer* copy = listener->PopCaptured(10000);
          if (copy == nullptr)
          {
            timedOut = true;
            return;
          }
          listener->ReturnPacket(copy);
          ++received;
        }
      });
  for (uint32_t sent = 0, burst = 0; sent < Packets; ++burst)
  {
    for (uint32_t i = 0; i < burst % 23 + 1 && sent < Packets; ++i, ++sent)
      FCapturer.CapturePacket(Watched, Packet());
    FCapturer.Maintain();
    if (burst % 4 == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  // One last copy that is surely queued marks the end.
  const uint64_t before = listener->CapturedCount();
  expected = before + 1;
  while (listener->CapturedCount() == before)
  {
    FCapturer.CapturePacket(Watched, Packet());
    FCapturer.Maintain();
  }
  capture.join();
  EXPECT_FALSE(timedOut) << "the capture thread slept beside queued copies";
  EXPECT_EQ(before + 1, received);
  EndOnItsThread(listener);
  EXPECT_EQ(freeAtStart, FreeBlocks(Pools())) << "every copy back in the pool";
}

TEST_F(PacketCapturerTest, ARoutingCoreThatStopsFirstLeavesNoCaptureWaiting)
{
  auto capturer = std::make_unique<TPacketCapturer>(Pools());
  auto registered = std::make_unique<TCaptureListener>(*capturer, Watched, Settings(), FClock);
  capturer->Maintain();
  auto queued = std::make_unique<TCaptureListener>(*capturer, Watched, Settings(), FClock);
  capturer->CapturePacket(Watched, Packet());
  capturer.reset();
  EXPECT_TRUE(registered->Finished());
  EXPECT_TRUE(queued->Finished());
  EXPECT_EQ(nullptr, registered->PopCaptured(0)) << "its copy went back with the capturer";
  // Neither waits for a tick that will never come.
  registered.reset();
  queued.reset();
  EXPECT_EQ(FFreeAtStart, FreeBlocks(Pools()));
}

} // namespace
} // namespace corvalin::test
