/*
 * Follows a time service that was applied before tun0 had an address until the watch applies it
 * again. The test plays both other parties: it supplies the tunnel address, and on a second thread
 * it holds the configurator's lock like a user's change. Calls to Check then have to hold back,
 * apply once and after that do nothing more.
 */
#include "appliance/ntpaddresswatch.h"

#include "appliance/ntprouterlocalservice.h"
#include "config/configurator.h"
#include "foundation/taskletmanager.h"
#include "foundation/taskletthreads.h"
#include "tests/support/fakecommandrunner.h"
#include "tests/support/manualclock.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace corvalin::test
{
namespace
{

std::string WatchedFileText(const std::string& Path)
{
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

TEST(NTPAddressWatch, ServesTimeOnceTun0HasAnAddressButNeverBesideAChange)
{
  // Stands in for the shell for the whole test; the two restarts counted at the end are read from
  // it.
  TFakeCommandRunner Runner;
  TTempFolder Dir;
  const std::string Path = Dir.Path().string() + "/ntpd.conf";
  TNTPRouterLocalService Service(Path);
  std::string Address = "0.0.0.0";
  // Captures Address by reference, so the assignment further down changes what the service sees.
  Service.SetAddressSource([&] { return Address; });
  Service.SetRunAsServer(true);
  Service.GetServers()->Add("192.0.2.1");
  TConfigurator Configurator(&Service);
  // Time that stands still: only the test's own calls look.
  TManualClock Clock;
  TTaskletManager Tasklets(Clock);
  auto MainLoop = TVThread::CreateRunning<TTaskletManagerMainloopThread>(Tasklets);
  {
    // The inner block ends the watch while the tasklet manager and its main loop are still
    // running.
    TNTPAddressWatch Watch(Tasklets, Configurator, Service);
    EXPECT_FALSE(Watch.Check()) << "nothing applied yet, nothing waits";

    // The start's apply: tun0 has no address yet.
    Service.SetApplySettings(true);
    ASSERT_TRUE(Service.WaitingForTunnelAddress());
    EXPECT_EQ("server 192.0.2.1\n", WatchedFileText(Path));
    EXPECT_FALSE(Watch.Check()) << "still no address";

    Address = "172.23.0.1";
    // A user's change holds the configurator's lock on another thread.
    std::promise<void> Held;
    // Held tells the test that the lock is taken, Release tells the thread to give it back.
    // Without the first, Check could run before the lock was held.
    std::promise<void> Release;
    std::thread User(
        [&]
        {
          Configurator.Lock();
          Held.set_value();
          Release.get_future().wait();
          Configurator.Unlock();
        });
    Held.get_future().wait();
    EXPECT_FALSE(Watch.Check()) << "a change under way holds the apply back";
    Release.set_value();
    // After the join the lock is certainly free, so the next Check must succeed.
    User.join();
    EXPECT_EQ("server 192.0.2.1\n", WatchedFileText(Path));

    EXPECT_TRUE(Watch.Check());
    EXPECT_EQ("listen on 172.23.0.1\nserver 192.0.2.1\n", WatchedFileText(Path));
    EXPECT_FALSE(Service.WaitingForTunnelAddress());
    EXPECT_FALSE(Watch.Check()) << "applied once only";
    EXPECT_EQ(2u, Runner.ShellCommands().size()) << "the start's restart and the one for the address";
  }
  // Asks the loop to end before waking it, so that it finds the request when it wakes, and then
  // waits for the thread before the manager is destroyed.
  MainLoop->Terminate();
  Tasklets.InterruptMainLoop();
  MainLoop->WaitFor();
}

} // namespace
} // namespace corvalin::test
