#include "routingcore/routingcoreloop.h"

#include "routingcore/bondingsweephook.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

// Milliseconds that move only when the test says; sleeps are recorded.
class TStepClock : public TClockSource
{
public:
  int64_t Milliseconds() const override { return Now; }
  void Sleep(uint32_t Ms) const override { Sleeps.push_back(Ms); }
  int64_t Now = 1000;
  mutable std::vector<uint32_t> Sleeps;
};

class TRecordingStages : public TRoutingCoreLoopStages, public TBondingSweepHook
{
public:
  bool DataPlaneReady() override { return Ready; }
  void MaintainPools() override { Calls.push_back("maintain"); }
  void SourceReady(TEpollSource& Source) override
  {
    Calls.push_back("ready " + std::to_string(Source.Descriptor));
    char buffer[64];
    [[maybe_unused]] auto n = read(Source.Descriptor, buffer, sizeof(buffer));
  }
  void SourceError(TEpollSource& Source) override
  {
    Calls.push_back("error " + std::to_string(Source.Kind));
    Loop->EpollRemove(Source);
  }
  void AfterPoll() override
  {
    Calls.push_back("after");
    if (ThrowAfterPoll)
      throw std::runtime_error("after poll failed");
  }
  void Tick(int64_t ElapsedMs) override { Calls.push_back("tick " + std::to_string(ElapsedMs)); }
  void Millisecond() override { Calls.push_back("ms"); }
  bool InputPending() override { return Input; }
  bool Resting() override { return Rest; }
  int64_t NextDueMs() override { return Due; }
  void SweepTunnelGroups(int64_t ElapsedMs) override
  {
    Calls.push_back("sweep " + std::to_string(ElapsedMs));
  }

  bool Ready = true;
  bool ThrowAfterPoll = false;
  bool Input = false;
  bool Rest = false;
  int64_t Due = INT64_MAX;
  TRoutingCoreLoop* Loop = nullptr;
  std::vector<std::string> Calls;
};

struct TPipe
{
  TPipe() { EXPECT_EQ(pipe(Fd), 0); }
  ~TPipe()
  {
    for (int fd : Fd)
      if (fd >= 0)
        close(fd);
  }
  void CloseWriter()
  {
    close(Fd[1]);
    Fd[1] = -1;
  }
  int Fd[2] = {-1, -1};
};

class RoutingCoreLoop : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Stages.Loop = &Loop;
    Loop.SetSweepHook(&Stages);
    ASSERT_TRUE(Loop.Valid());
    Loop.Begin();
    Stages.Calls.clear();
  }

  TStepClock Clock;
  TRecordingStages Stages;
  TRoutingCoreLoop Loop{Stages, Clock};
};

TEST_F(RoutingCoreLoop, BeginTicksOnceWith100Ms)
{
  TStepClock clock;
  TRecordingStages stages;
  TRoutingCoreLoop loop(stages, clock);
  loop.Begin();
  EXPECT_EQ(stages.Calls, (std::vector<std::string>{"tick 100"}));
}

TEST_F(RoutingCoreLoop, NotReadyOnlySleeps)
{
  Stages.Ready = false;
  Clock.Now += 500;
  Loop.RunPass();
  Loop.RunPass();
  EXPECT_TRUE(Stages.Calls.empty());
  EXPECT_EQ(Clock.Sleeps, (std::vector<uint32_t>{100, 100}));
}

TEST_F(RoutingCoreLoop, APassUnderOneMillisecondStillPollsAndRunsTheSendWork)
{
  Loop.RunPass();
  EXPECT_EQ(Stages.Calls, (std::vector<std::string>{"after"}));
  EXPECT_FALSE(Loop.MillisecondStepThisPass());
}

TEST_F(RoutingCoreLoop, TimersSweepMaintainAndTick)
{
  Clock.Now += 3;
  Loop.RunPass();
  EXPECT_EQ(Stages.Calls, (std::vector<std::string>{"sweep 3", "maintain", "after", "maintain", "ms"}));
  Stages.Calls.clear();
  Clock.Now += 97; // 100 since the start
  Loop.RunPass();
  EXPECT_EQ(Stages.Calls,
            (std::vector<std::string>{"sweep 97", "maintain", "after", "tick 100", "maintain", "ms"}));
  Stages.Calls.clear();
  Clock.Now += 150;
  Loop.RunPass();
  EXPECT_EQ(Stages.Calls[3], "tick 150");
}

TEST_F(RoutingCoreLoop, ReadyAndErrorEventsGoToTheirStages)
{
  TPipe data, hangup, stranger;
  TEpollSource channel{data.Fd[0], esChannel, nullptr};
  TEpollSource gone{hangup.Fd[0], esChannel, nullptr};
  TEpollSource odd{stranger.Fd[0], 9, nullptr};
  ASSERT_EQ(Loop.EpollAdd(channel), 0);
  ASSERT_EQ(Loop.EpollAdd(gone), 0);
  ASSERT_EQ(Loop.EpollAdd(odd), 0);
  ASSERT_EQ(write(data.Fd[1], "x", 1), 1);
  hangup.CloseWriter();
  stranger.CloseWriter();
  test::TCaptureLog log;
  Loop.RunPass();
  std::vector<std::string> seen(Stages.Calls.begin(), Stages.Calls.end() - 1);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"error 3", "ready " + std::to_string(data.Fd[0])}));
  EXPECT_TRUE(log.Contains("Unhandled EpollError on fd " + std::to_string(stranger.Fd[0]) + " 9"));
  // Both failed sources are out of the set: a second pass sees only silence.
  Stages.Calls.clear();
  log.Clear();
  Loop.RunPass();
  EXPECT_EQ(Stages.Calls, (std::vector<std::string>{"after"}));
  EXPECT_FALSE(log.Contains("EpollError"));
}

TEST_F(RoutingCoreLoop, ServiceRingErrorsAreLoggedOnly)
{
  TPipe services;
  TEpollSource source{services.Fd[0], esServices, nullptr};
  ASSERT_EQ(Loop.EpollAdd(source), 0);
  services.CloseWriter();
  test::TCaptureLog log;
  Loop.RunPass();
  EXPECT_TRUE(log.Contains("EpollError on fd " + std::to_string(services.Fd[0]) + " Services"));
  EXPECT_EQ(Stages.Calls, (std::vector<std::string>{"after"}));
}

TEST_F(RoutingCoreLoop, QueuedSourcesJoinAfterTheTick)
{
  TPipe data;
  TEpollSource source{data.Fd[0], esChannel, nullptr};
  Loop.QueueEpollAdd(&source);
  ASSERT_EQ(write(data.Fd[1], "x", 1), 1);
  Loop.RunPass();
  EXPECT_EQ(Stages.Calls, (std::vector<std::string>{"after"})); // not yet in the set
  Clock.Now += 100;
  Loop.RunPass(); // the tick adds it after this pass's poll
  Stages.Calls.clear();
  Loop.RunPass();
  EXPECT_EQ(Stages.Calls.front(), "ready " + std::to_string(data.Fd[0]));
  Loop.QueueEpollRemove(&source);
  Clock.Now += 100;
  Loop.RunPass();
  ASSERT_EQ(write(data.Fd[1], "y", 1), 1);
  Stages.Calls.clear();
  Loop.RunPass();
  EXPECT_EQ(Stages.Calls, (std::vector<std::string>{"after"}));
}

TEST_F(RoutingCoreLoop, AStageThatThrowsIsLoggedAndThePassGoesOn)
{
  test::TCaptureLog log;
  Stages.ThrowAfterPoll = true;
  Clock.Now += 100;
  Loop.RunPass();
  EXPECT_TRUE(log.Contains("EF2323CC23237877"));
  EXPECT_EQ(Stages.Calls.back(), "ms");
  EXPECT_NE(std::find(Stages.Calls.begin(), Stages.Calls.end(), "tick 100"), Stages.Calls.end());
}

TEST_F(RoutingCoreLoop, RunEndsWhenTerminated)
{
  int passes = 0;
  Loop.Run([&] { return ++passes > 3; });
  EXPECT_EQ(passes, 4);
  EXPECT_FALSE(Loop.Valid());
}

// The poll waits until the next tick only while the stages rest, nothing
// waits in a source's buffer, the tick is more than a millisecond away and
// no other thread rang since the pass took its work. (Only cases that do not
// sleep: the sleep itself is the next test's.)
TEST_F(RoutingCoreLoop, ThePollSleepsOnlyWhenNothingCanBeDue)
{
  struct TCase
  {
    const char* Name;
    bool Rest, Input, Ring;
    int64_t MsIntoTick;
    int32_t Timeout;
  };
  const TCase cases[] = {
      {"busy stages", false, false, false, 10, 1},
      {"input held", true, true, false, 10, 0},
      {"tick due", true, false, false, 100, 1},
      {"tick a millisecond away", true, false, false, 99, 1},
      {"rung after the pass took its work", true, false, true, 10, 1},
  };
  for (const TCase& c : cases)
  {
    Stages.Rest = false;
    Stages.Input = false;
    Clock.Now += 100;
    Loop.RunPass(); // ticks: the tick is now
    Stages.Rest = c.Rest;
    Stages.Input = c.Input;
    if (c.Ring)
      Loop.Waker().Wake();
    Clock.Now += c.MsIntoTick;
    Loop.RunPass();
    EXPECT_EQ(Loop.LastPollTimeoutMs(), c.Timeout) << c.Name;
    EXPECT_FALSE(Loop.Waker().Sleeping()) << c.Name;
  }
}

// A resting loop sleeps until its next tick; a ring from another thread
// while it sleeps ends the sleep (were the ring lost, the pass would end by
// its time-out and count no rung wake-up).
TEST_F(RoutingCoreLoop, ARingEndsTheSleepUntilTheTick)
{
  Clock.Now += 100;
  Loop.RunPass();
  Stages.Rest = true;
  Clock.Now += 30;
  std::thread other(
      [&]
      {
        while (!Loop.Waker().Sleeping())
          std::this_thread::yield();
        Loop.Waker().Wake();
      });
  Loop.RunPass();
  other.join();
  EXPECT_EQ(Loop.LastPollTimeoutMs(), 70);
  EXPECT_EQ(Loop.RungWakeups(), 1u);
  EXPECT_FALSE(Loop.Waker().Sleeping());
}

// Resting stages that still wait for a timed check (a probe that may turn
// late) sleep until that check, or until the tick when it comes first; a
// check due now or within the millisecond keeps the poll at a millisecond.
// A ring ends each sleep, so the test waits for no real time.
TEST_F(RoutingCoreLoop, ASleepEndsAtTheStagesNextCheck)
{
  struct TCase
  {
    const char* Name;
    int64_t DueIn; // from the pass; INT64_MAX: none
    int32_t Timeout;
  };
  const TCase cases[] = {
      {"no check: the tick", INT64_MAX, 90},
      {"a check before the tick", 30, 30},
      {"a check after the tick", 200, 90},
      {"a check within the millisecond", 1, 1},
      {"a check due now", 0, 1},
      {"a check overdue", -5, 1},
  };
  for (const TCase& c : cases)
  {
    Stages.Rest = false;
    Stages.Due = INT64_MAX;
    Clock.Now += 100;
    Loop.RunPass(); // ticks: the tick is now
    Clock.Now += 10;
    Stages.Rest = true;
    Stages.Due = c.DueIn == INT64_MAX ? INT64_MAX : Clock.Now + c.DueIn;
    const uint64_t rungBefore = Loop.RungWakeups();
    std::thread other;
    if (c.Timeout > 1)
      other = std::thread(
          [&]
          {
            while (!Loop.Waker().Sleeping())
              std::this_thread::yield();
            Loop.Waker().Wake();
          });
    Loop.RunPass();
    if (other.joinable())
      other.join();
    EXPECT_EQ(Loop.LastPollTimeoutMs(), c.Timeout) << c.Name;
    EXPECT_EQ(Loop.RungWakeups(), rungBefore + (c.Timeout > 1 ? 1u : 0u)) << c.Name;
    EXPECT_FALSE(Loop.Waker().Sleeping()) << c.Name;
  }
}

} // namespace
} // namespace corvalin
