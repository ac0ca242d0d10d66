// The real reboot road, run only by tests/integration/reboot_test.sh inside
// scripts/sandbox: the keys go to the sandbox's stand-in for the trigger, and
// where the machine has no trigger, reboot(2) ends the sandbox. With
// CORVALIN_SYSRQ_STANDIN naming a folder of the sandbox's state, the road
// opens that folder's "sysrq" and "sysrq-trigger" instead of the kernel's
// (the machine has none to stand in for). Outside the sandbox the test
// refuses to start.
#include "appliance/reboot.h"
#include "foundation/hardreboot.h"
#include "foundation/hostactions.h"
#include "foundation/log.h"
#include "foundation/logging.h"
#include "foundation/taskletmanager.h"
#include "foundation/taskletthreads.h"
#include "foundation/textfile.h"
#include "tests/appliance/insidesandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <thread>

namespace corvalin
{

namespace
{

struct TSysRqPaths
{
  std::string Enable = SysRqEnablePath;
  std::string Trigger = SysRqTriggerPath;
};

// The machine's paths, or the stand-ins in the folder the test was given,
// which must lie in the sandbox's state.
bool SysRqPaths(TSysRqPaths& Paths)
{
  const char* Folder = std::getenv("CORVALIN_SYSRQ_STANDIN");
  if (!Folder)
    return true;
  const std::string State = std::string(std::getenv("SANDBOX_STATE")) + "/";
  const std::string StandIn = Folder;
  if (StandIn.compare(0, State.size(), State) != 0 || StandIn.find("..") != std::string::npos)
    return false;
  Paths.Enable = StandIn + "/sysrq";
  Paths.Trigger = StandIn + "/sysrq-trigger";
  return true;
}

// The keys written so far; none while there is no trigger.
std::string Keys(const std::string& Trigger)
{
  try
  {
    return FileToString(Trigger);
  }
  catch (const std::exception&)
  {
    return {};
  }
}

} // namespace

TEST(SandboxRebootRoad, DISABLED_KeysReachTheMachineAfterTheLogCopy)
{
  ASSERT_TRUE(test::InsideTheSandbox()) << "only inside scripts/sandbox";
  TSysRqPaths Paths;
  ASSERT_TRUE(SysRqPaths(Paths)) << "the stand-ins must lie in the sandbox's state folder";
  TPublishGuard<THostActions> RealHost(ProcessHostActions(), &SystemHostActions());
  SetRebootLogCopyPath(DefaultRebootLogCopyPath);
  const bool TriggerOpen = OpenSysRqTrigger(Paths.Enable, Paths.Trigger);
  std::cout << "trigger " << (TriggerOpen ? "open" : "missing") << std::endl;

  TLogging Logging;
  Logging.SetLogFileName("/tmp/Corvalin_log");
  Logging.SetFileEnabled(true);
  Log(lsNotice, "The last line before the reboot");
  ASSERT_TRUE(Logging.Flush(60000));

  TTaskletManagerMainloopThread MainLoop(GetTaskletManager());
  ASSERT_TRUE(MainLoop.Start());
  ScheduleReboot("test", true, 1);
  // Without a trigger reboot(2) ends the sandbox before this wait ends.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Keys(Paths.Trigger) != "sub")
  {
    ASSERT_LT(std::chrono::steady_clock::now(), Deadline) << "keys so far: " << Keys(Paths.Trigger);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  MainLoop.Terminate();
  GetTaskletManager().InterruptMainLoop();
  MainLoop.WaitFor();
  CloseSysRqTrigger();
}

} // namespace corvalin
