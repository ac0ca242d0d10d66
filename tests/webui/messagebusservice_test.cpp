#include "webui/messagebusservice.h"

#include "appliance/routerscheduledtasks.h"
#include "foundation/logentry.h"
#include "foundation/taskletmanager.h"
#include "foundation/taskletthreads.h"
#include "foundation/vthread.h"
#include "httpserver/sessionlist.h"
#include "tests/support/manualclock.h"
#include "tests/support/seededrandom.h"
#include "tests/support/waitfor.h"
#include "webui/ajaxmessagehandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace corvalin
{
namespace
{

// The scheduler's time, set by the test; its waits are short real slices.
class TServiceTestClock : public TManualClock
{
public:
  bool WaitForData(TCustomLockedThreadPointerQueue& Queue, uint32_t) const override
  {
    if (Queue.GetCount() == 0)
      Queue.WaitForData(10);
    return Queue.GetCount() > 0;
  }
};

class TEmptyHistory : public TAjaxLogHistory
{
public:
  void CopySince(std::vector<TLogEntry>& List, int64_t) const override { List.clear(); }
};

// A bus service's surroundings: the scheduler on the test's clock, its main
// loop running until the test ends.
class TBusServiceTest : public ::testing::Test
{
protected:
  ~TBusServiceTest() override
  {
    MainLoop->Terminate();
    Tasklets.InterruptMainLoop();
    MainLoop->WaitFor();
  }
  std::unique_ptr<TAjaxMessageHandler> NewBus()
  {
    return std::make_unique<TAjaxMessageHandler>(Clock, Random, History, false);
  }
  // Lets the pending scheduling requests be taken, then moves the clock past
  // an idle session's end and the next housekeeping pass.
  void PassIdleTimeAndHousekeeping()
  {
    ASSERT_TRUE(WaitFor([&] { return Tasklets.RequestQueue().GetCount() == 0; }));
    Clock.Advance(int64_t{TAjaxMessageHandler::MaxIdleTicks + 1} * TAjaxMessageHandler::TickMs +
                  TAjaxMessageHandler::HousekeepingIntervalMs);
  }

  TServiceTestClock Clock;
  TSeededRandom Random;
  TEmptyHistory History;
  TTaskletManager Tasklets{Clock};
  std::unique_ptr<TTaskletManagerMainloopThread> MainLoop =
      TVThread::CreateRunning<TTaskletManagerMainloopThread>(Tasklets);
};

TEST_F(TBusServiceTest, EndsMessageSessionsWithTheirWebSessionsAndRunsHousekeeping)
{
  TSessionList Sessions(Clock);
  {
    TAjaxMessageBusService Service(NewBus(), Tasklets, &Sessions);
    TAjaxMessageHandler& Bus = Service.Bus();
    const TIPv4orV6Address Client = IPv4ToAddress(StrToIPv4Value("10.0.0.2"));

    const std::string LoggedOut = Sessions.CreateSession("admin", "$admin", Client);
    const std::string Idle = Sessions.CreateSession("admin", "$admin", Client);
    Sessions.ExtendSession(Idle, StatisticsSessionLifetime, Client);
    Bus.AttachInstance(LoggedOut, "msgbox");
    Bus.AttachInstance(Idle, "browser");
    ASSERT_EQ(Bus.SessionCount(), 2);

    Sessions.DeleteSession(LoggedOut, Client);
    EXPECT_EQ(Bus.SessionCount(), 1) << "logout ends the message session";
    EXPECT_FALSE(Bus.HasListener("msgbox"));

    // The web session lives on, but nobody polled for longer than the bus
    // keeps an idle session: the next housekeeping pass ends it.
    PassIdleTimeAndHousekeeping();
    EXPECT_TRUE(WaitFor([&] { return Bus.SessionCount() == 0; }));
  }
  // The service is gone: ending a web session reaches no bus.
  const TIPv4orV6Address Client = IPv4ToAddress(StrToIPv4Value("10.0.0.2"));
  const std::string Later = Sessions.CreateSession("admin", "$admin", Client);
  EXPECT_TRUE(Sessions.DeleteSession(Later, Client));
}

TEST_F(TBusServiceTest, HousekeepingIsTheRoutersScheduledJobWhenThereAreJobs)
{
  TRouterScheduledTasks Jobs(Tasklets);
  {
    TAjaxMessageBusService Service(NewBus(), Tasklets, nullptr, &Jobs);
    TAjaxMessageHandler& Bus = Service.Bus();
    EXPECT_TRUE(Jobs.IsAssigned(rjMessageBusHousekeeping));
    EXPECT_FALSE(Jobs.IsRegistered(rjMessageBusHousekeeping)) << "it waits for the router's other jobs";
    Bus.AttachInstance("idle-session", "browser");
    ASSERT_EQ(Bus.SessionCount(), 1);

    Jobs.RegisterJobs();
    EXPECT_TRUE(Jobs.IsRegistered(rjMessageBusHousekeeping));
    PassIdleTimeAndHousekeeping();
    EXPECT_TRUE(WaitFor([&] { return Bus.SessionCount() == 0; }));
  }
  // The job went with the service, before the bus.
  EXPECT_FALSE(Jobs.IsAssigned(rjMessageBusHousekeeping));
  EXPECT_FALSE(Jobs.IsRegistered(rjMessageBusHousekeeping));
}

} // namespace
} // namespace corvalin
