/*
 * Follows a routing core thread from construction to destruction: the firewall commands and
 * heartbeat registration of its constructor, the spacing of its heartbeats, and the order in which
 * it shuts down. The heartbeat recorder and the clock go in through the options, and the command
 * runner records the iptables calls. The destructor does the whole shutdown, so tests put the
 * thread in an inner scope and inspect the log after it ends.
 */
#include "routingcore/routingcorethread.h"

#include "appliance/tickcount.h"
#include "routingcore/routeregistry.h"
#include "routingcore/threadheartbeat.h"
#include "tests/support/capturelog.h"
#include "tests/support/fakecommandrunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace corvalin
{
namespace
{

// Records heartbeat calls in the order they arrive. The mutex is needed because a started thread
// can call in while the test reads.
class TRecordingHeartbeats : public TThreadHeartbeatMonitor
{
public:
  void RegisterThread(uint64_t ID, const std::string& Name) override { Add("register " + Name, ID); }
  void Heartbeat(uint64_t ID) override { Add("beat", ID); }
  void UnregisterThread(uint64_t ID) override { Add("unregister", ID); }

  // Returns a copy made under the lock, so the caller can compare it while further events arrive.
  std::vector<std::string> Events() const
  {
    std::lock_guard g(FMutex);
    return FEvents;
  }
  uint64_t LastID() const
  {
    std::lock_guard g(FMutex);
    return FLastID;
  }

private:
  void Add(const std::string& What, uint64_t ID)
  {
    std::lock_guard g(FMutex);
    FEvents.push_back(What);
    FLastID = ID;
  }
  mutable std::mutex FMutex;
  std::vector<std::string> FEvents;
  uint64_t FLastID = 0;
};

// Sleeps end at once; nothing here waits for real time.
class TNoSleepClock : public TClockSource
{
public:
  // Yielding gives the test thread a chance to run when a loop sleeps over and over.
  void Sleep(uint32_t) const override { std::this_thread::yield(); }
};

class RoutingCoreThread : public ::testing::Test
{
protected:
  // The options hold plain pointers to fixture members, so a thread built from them must end
  // before the fixture does; a local variable in the test body does.
  TRoutingCoreThreadOptions Options()
  {
    TRoutingCoreThreadOptions o;
    o.PacketLowMark = 2;
    o.PacketHighMark = 4;
    o.Clock = &FClock;
    o.Heartbeats = &FHeartbeats;
    o.PinToCPU = false;
    return o;
  }

  test::TFakeCommandRunner FCommands;
  TRouteRegistry FRegistry{nullptr};
  TRecordingHeartbeats FHeartbeats;
  TNoSleepClock FClock;
};

TEST_F(RoutingCoreThread, ConstructionRegistersAndMakesTheKernelForwardNothing)
{
  // Every command now reports exit status 1. For "iptables -C" that means the rule does not exist,
  // so each check is followed by an insert.
  FCommands.SetStatus(test::TFakeCommandRunner::ExitStatus(1)); // no rule yet
  TRoutingCoreThread thread(FRegistry, Options());
  EXPECT_EQ(FHeartbeats.Events(), (std::vector<std::string>{"register RoutingCore"}));
  // "-I" without a position puts the rule at the head of the chain, ahead of rules that might
  // accept a packet.
  const std::vector<std::vector<std::string>> expected = {
      {"/usr/sbin/iptables", "-C", "FORWARD", "-j", "DROP"},
      {"/usr/sbin/iptables", "-I", "FORWARD", "-j", "DROP"},
      {"/usr/sbin/ip6tables", "-C", "FORWARD", "-j", "DROP"},
      {"/usr/sbin/ip6tables", "-I", "FORWARD", "-j", "DROP"}};
  EXPECT_EQ(FCommands.ArgvCommands(), expected);
  EXPECT_EQ(thread.LANTargetID(), 1);
  EXPECT_EQ(thread.RouterServicesTargetID(), 3);
  // This is the PacketLowMark of 2 from the options.
  EXPECT_EQ(thread.Packets().ReserveCount(0), 2);
  EXPECT_TRUE(thread.Suspended());
}

TEST_F(RoutingCoreThread, AnExistingDropRuleIsNotInsertedAgain)
{
  // No status is set here: the runner's default lets "-C" succeed, so the rule counts as present.
  TRoutingCoreThread thread(FRegistry, Options());
  for (const auto& argv : FCommands.ArgvCommands())
    EXPECT_EQ(argv[1], "-C");
}

// Ticks last 100 ms. From 1000 to 1047 is 47 ticks, exactly 4700 ms and not yet due; 1048 is due.
// That beat restarts the interval, so 1095 is again 47 ticks and too early, and 1096 is due. The
// event counts include the registration, hence 1, 2 and 3.
TEST_F(RoutingCoreThread, HeartbeatAfterMoreThan4700Ms)
{
  // Must be set before the thread is constructed, because the first interval counts from this
  // tick.
  TickCount100ms.store(1000);
  TRoutingCoreThread thread(FRegistry, Options());
  thread.HeartbeatIfDue(1047);
  EXPECT_EQ(FHeartbeats.Events().size(), 1u);
  thread.HeartbeatIfDue(1048);
  EXPECT_EQ(FHeartbeats.Events().back(), "beat");
  thread.HeartbeatIfDue(1095);
  EXPECT_EQ(FHeartbeats.Events().size(), 2u);
  thread.HeartbeatIfDue(1096);
  EXPECT_EQ(FHeartbeats.Events().size(), 3u);
  // The counter is global, so it is put back for the tests that follow.
  TickCount100ms.store(0);
}

TEST_F(RoutingCoreThread, RunsAndShutsDownInTheLoggedOrder)
{
  test::TCaptureLog log;
  {
    TRoutingCoreThread thread(FRegistry, Options());
    ASSERT_TRUE(thread.Start());
    // Waits for the new thread to log, for at most 2000 rounds of 1 ms; if the line never comes,
    // the check below fails instead of the test hanging.
    for (int i = 0; i < 2000 && !log.Contains("Routing core thread running"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(log.Contains("Routing core thread running"));
  }
  const std::vector<std::string> order = {"Routing core thread running",
                                          "Unregistering from Thread Heartbeat",
                                          "Unregistered from Thread Heartbeat",
                                          "Freeing channel connections",
                                          "Freeing packet caches",
                                          "Packet caches freed",
                                          "All routing core structures are freed"};
  // Keeps just the messages named in order, so unrelated log lines do no harm, while a missing,
  // repeated or swapped one fails the comparison.
  std::vector<std::string> seen;
  for (const auto& m : log.Messages())
    if (std::find(order.begin(), order.end(), m) != order.end())
      seen.push_back(m);
  EXPECT_EQ(seen, order);
  // No beat may follow the unregistration.
  EXPECT_EQ(FHeartbeats.Events().back(), "unregister");
}

TEST_F(RoutingCoreThread, DestroyingAThreadThatNeverRanIsQuiet)
{
  test::TCaptureLog log;
  {
    TRoutingCoreThread thread(FRegistry, Options());
    thread.SetDisconnectAll();
    EXPECT_TRUE(thread.DisconnectAllRequested());
    // With no tunnels there is nothing to wait for, so this holds although the loop never ran to
    // act on the request.
    EXPECT_TRUE(thread.AllTunnelsDisconnected());
  }
  EXPECT_FALSE(log.Contains("Routing core thread running"));
  EXPECT_TRUE(log.Contains("All routing core structures are freed"));
}

} // namespace
} // namespace corvalin
