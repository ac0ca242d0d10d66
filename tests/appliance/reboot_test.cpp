/*
 * Checks how a reboot request travels from the caller through the scheduler to the trigger file or
 * the system call, and what happens to the log copy and the configuration on the way. The fixture
 * gives each test a new tasklet manager, plain files for the kernel switches and a fake for the
 * sync, sleep and reboot calls. Tests that start the main loop wait for its effects by polling;
 * the others leave it stopped and look at the jobs that were queued. Global state such as the log
 * copy path and the configuration status is saved and put back.
 */
#include "appliance/configfiles.h"
#include "appliance/reboot.h"
#include "appliance/routerconfigurationstatus.h"
#include "foundation/hardreboot.h"
#include "foundation/log.h"
#include "foundation/logging.h"
#include "foundation/loglistener.h"
#include "foundation/taskletmanager.h"
#include "foundation/taskletthreads.h"
#include "foundation/textfile.h"
#include "tests/appliance/scheduledreboots.h"
#include "tests/appliance/testpaths.h"
#include "tests/support/capturelog.h"
#include "tests/support/fakehardreboot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string_view>
#include <thread>

namespace corvalin::test
{

namespace
{

using TLines = std::vector<std::pair<TLogSeverity, std::string>>;

// Only keeps a broken test from hanging.
constexpr auto HangGuard = std::chrono::seconds(60);

// Polls every 5 ms, because the scheduler works on another thread. The predicate is tried before
// the deadline is looked at, so a condition that holds already returns true without sleeping.
template <class TPredicate>
bool Eventually(TPredicate Predicate)
{
  const auto Deadline = std::chrono::steady_clock::now() + HangGuard;
  while (!Predicate())
  {
    if (std::chrono::steady_clock::now() > Deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A fresh scheduler whose main loop runs for the test, a trigger and an
// enable switch that are plain files, and the reboot's other actions faked.
class RebootRoad : public ::testing::Test
{
protected:
  // Frees a manager that an earlier test may have left, so its jobs are not counted here. The
  // switch starts as "0" so that a later "1" proves it was written, and the trigger file has to
  // exist, empty, before it is opened.
  RebootRoad()
  {
    FreeTaskletManager();
    std::ofstream(EnablePath) << "0";
    std::ofstream(TriggerPath).flush();
    FSavedLogCopyPath = SetRebootLogCopyPath(Paths.Path("root/Corvalin_log"));
  }
  // The loop thread must end before the manager it runs on is freed. The copy path is global and
  // goes back to its old value for the tests that follow.
  ~RebootRoad() override
  {
    StopScheduler();
    FreeTaskletManager();
    CloseSysRqTrigger();
    SetRebootLogCopyPath(FSavedLogCopyPath);
  }

  void StartScheduler()
  {
    MainLoop = std::make_unique<TTaskletManagerMainloopThread>(GetTaskletManager());
    ASSERT_TRUE(MainLoop->Start());
  }
  // Does nothing when no loop was started, so the destructor can call it after any test. The stop
  // request is made before the interrupt, so that a loop that wakes up finds it; the thread is
  // joined before its object is deleted.
  void StopScheduler()
  {
    if (!MainLoop)
      return;
    MainLoop->Terminate();
    GetTaskletManager().InterruptMainLoop();
    MainLoop->WaitFor();
    MainLoop.reset();
  }
  std::string Trigger() const { return FileToString(TriggerPath); }

  // Must stay ahead of EnablePath and TriggerPath: members are initialised in the order of
  // declaration, and both are built from it.
  TTestPaths Paths;
  std::string EnablePath = Paths.Path("sysrq");
  std::string TriggerPath = Paths.Path("sysrq-trigger");
  TCaptureLog Log;
  TFakeHardReboot Reboot;
  std::unique_ptr<TTaskletManagerMainloopThread> MainLoop;

private:
  std::string FSavedLogCopyPath;
};

} // namespace

TEST_F(RebootRoad, KeysSUAndBWithTheirPauseOnTheScheduler)
{
  ASSERT_TRUE(OpenSysRqTrigger(EnablePath, TriggerPath));
  EXPECT_EQ(FileToString(EnablePath), "1") << "every system-request function enabled";
  // The probe's text is what the trail shows in brackets, so each step also records which keys had
  // been written by then.
  Reboot.SetProbe([this] { return Trigger(); });
  StartScheduler();
  ScheduleReboot("test", false, 0);
  // The keys "s", "u" and "b" add up in the plain file, where a real trigger would act on each.
  // "sub" therefore proves both their order and that none was written twice.
  ASSERT_TRUE(Eventually([&] { return Trigger() == "sub"; })) << Trigger();
  // Synced before the first key, the pause between "s" and "u", no fallback,
  // and the scheduled reboot returns while the machine goes down.
  EXPECT_EQ(Reboot.Trail(), (std::vector<std::string>{"sync []", "sync []", "sleep 5000 [s]"}));
}

TEST_F(RebootRoad, WithoutTriggerTheRebootSystemCall)
{
  // OpenSysRqTrigger is not called here, so no key is written: the brackets stay empty and the
  // trail ends with the system call.
  Reboot.SetProbe([this] { return Trigger(); });
  StartScheduler();
  ScheduleReboot("test", false, 0);
  ASSERT_TRUE(Eventually([&] { return Reboot.RebootCalls() == 1; }));
  EXPECT_EQ(Reboot.Trail(), (std::vector<std::string>{"sync []", "sync []", "sleep 5000 []", "reboot []"}));
}

TEST_F(RebootRoad, EachRequestIsOneJobOnTheScheduler)
{
  // 2147483647 / 1000 = 2147483 seconds, the longest delay that still fits a 32-bit count of
  // milliseconds.
  constexpr int32_t Longest = std::numeric_limits<int32_t>::max() / 1000;
  ScheduleReboot("first", false, 2);
  ScheduleReboot("second", false, 3);
  ScheduleReboot("overdue", false, -5);
  ScheduleReboot("far", false, std::numeric_limits<int32_t>::max());
  // The main loop is not started, so the jobs stay queued and can be listed. The delay of -5 is
  // raised to 0 and the largest one is cut to Longest; equal or later requests do not replace
  // earlier ones.
  EXPECT_EQ(ScheduledReboots(),
            (std::vector<TScheduledReboot>{RebootIn(2), RebootIn(3), RebootIn(0), RebootIn(Longest)}));
  EXPECT_EQ(Reboot.Syncs(), 0) << "nothing reboots before the scheduler runs the job";
}

// Holds the log thread for a while on the line it is given, as a burst of
// lines or a slow listener does.
struct TSlowListener
{
  void Heard(TLogSeverity, const TLogEntry&, std::string_view Line)
  {
    if (Line.find("slow line") != std::string_view::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
};

// Whoever asks for the copy, the lines logged before the call are in it, not
// left in the log thread's queue.
TEST_F(RebootRoad, LogCopyHoldsEveryLineLoggedBeforeTheCall)
{
  TLogging Logging;
  Logging.SetLogFileName(Paths.Path("tmp/Corvalin_log"));
  std::filesystem::create_directories(Paths.Path("tmp"));
  Logging.SetFileEnabled(true);
  TSlowListener Slow;
  // The listener is registered by address and Slow is destroyed before Logging, hence the
  // unregistration at the end of the test.
  ASSERT_TRUE(Logging.RegisterListener(TLogListener::Of<TSlowListener, &TSlowListener::Heard>(&Slow)));
  // Qualified, because the fixture's member Log hides the function of that name.
  corvalin::Log(lsNotice, "slow line");
  corvalin::Log(lsEmergency, "before the reboot");
  // No scheduler runs in this test, so the copy has to be complete when the call returns; only the
  // reboot itself waits for the 3600 seconds.
  ScheduleReboot("test", true, 3600);
  const std::string Copy = FileToString(Paths.Path("root/Corvalin_log"));
  EXPECT_NE(Copy.find("slow line"), std::string::npos) << Copy;
  EXPECT_NE(Copy.find("before the reboot"), std::string::npos) << Copy;
  EXPECT_EQ(Reboot.Syncs(), 0) << "an hour early";
  ASSERT_TRUE(Logging.UnregisterListener(TLogListener::Of<TSlowListener, &TSlowListener::Heard>(&Slow)));
}

TEST_F(RebootRoad, AFailedLogCopyDoesNotStopTheReboot)
{
  TLogging Logging; // no log file: the copy fails
  StartScheduler();
  ScheduleReboot("test", true, 0);
  // The trails above show two syncs at the start of a reboot, so a count of 2 means that the job
  // went ahead without the copy.
  ASSERT_TRUE(Eventually([&] { return Reboot.Syncs() == 2; }));
  EXPECT_FALSE(std::filesystem::exists(Paths.Path("root/Corvalin_log")));
}

TEST_F(RebootRoad, FactoryResetPutsTheTemplateInPlace)
{
  // The scheduler is stopped, so the jobs of the rounds add up: 1 after the first, 2 after the
  // second and 3 after the call behind the loop.
  for (bool WithTemplate : {true, false})
  {
    TTestPaths Fresh;
    Fresh.Write("etc/config-ng.xml", "<OLD/>");
    Fresh.Write("etc/config-ng.bin", "old blob");
    Fresh.Write("etc/config.xml", "<CLASSIC/>");
    if (WithTemplate)
      Fresh.Write("etc/config-template.xml", "<TEMPLATE>\r\n</TEMPLATE>");
    Log.Clear();
    FactoryReset();
    EXPECT_FALSE(Fresh.Exists("etc/config-ng.bin"));
    EXPECT_FALSE(Fresh.Exists("etc/config.xml"));
    if (WithTemplate)
    {
      // The template is not copied byte for byte: CR LF becomes LF, and the last line gets the
      // line break it lacked.
      EXPECT_EQ(FileToString(Fresh.Etc("config-ng.xml")), "<TEMPLATE>\n</TEMPLATE>\n");
      struct stat Info;
      ASSERT_EQ(::stat(Fresh.Etc("config-ng.xml").c_str(), &Info), 0);
      // The mask keeps the set-id and sticky bits as well, so nothing beyond reading and writing
      // by the owner passes.
      EXPECT_EQ(Info.st_mode & 07777, 0600u) << "the template may hold the administrator's password";
    }
    else
      EXPECT_FALSE(Fresh.Exists("etc/config-ng.xml"));
    EXPECT_EQ(Log.Entries(), (TLines{{lsNotice, "Reset received, resetting to factory default"}}));
    EXPECT_EQ(ScheduledReboots().size(), WithTemplate ? 1u : 2u);
    EXPECT_EQ(ScheduledReboots().back(), RebootIn(3));
  }
  // Missing files are no error.
  Log.Clear();
  FactoryReset();
  EXPECT_EQ(Log.Entries().size(), 1u);
  EXPECT_EQ(ScheduledReboots().size(), 3u);
}

TEST_F(RebootRoad, UploadsAreRefusedWithoutAConfiguration)
{
  // The status is global to the process. It is saved here and restored after the loop, so that
  // later tests do not see the last status tried.
  const TRouterConfigurationStatus Saved = GetRouterConfigurationStatus();
  for (TRouterConfigurationStatus Status : {rcConfiguredLocked, rcUnconfigured, rcConfiguredUnlocked})
  {
    SetRouterConfigurationStatus(Status);
    Log.Clear();
    // A start text that differs from the expected answer shows that the call itself wrote the
    // reply.
    std::string Reply = "unset";
    AcceptUploadedConfiguration(Reply, "<CONFIGURATION/>", "root");
    EXPECT_EQ(Reply, "ERROR");
    EXPECT_EQ(Log.Entries(), (TLines{{lsError, "New configuration upload rejected"}}));
  }
  SetRouterConfigurationStatus(Saved);
  EXPECT_TRUE(ScheduledReboots().empty());
  std::string Reply;
  GetRemoteModuleList(Reply);
  EXPECT_EQ(Reply, "ERROR");
}

TEST(RouterConfigurationStatus, DisplayTexts)
{
  EXPECT_EQ(RouterConfigurationStatusText(rcUnconfigured), "Unconfigured");
  EXPECT_EQ(RouterConfigurationStatusText(rcConfiguredUnlocked), "Configured and Unlocked");
  EXPECT_EQ(RouterConfigurationStatusText(rcConfiguredLocked), "Configured and Locked");
  // A number outside the enumeration gives an empty text instead of one of the three names.
  EXPECT_EQ(RouterConfigurationStatusText(static_cast<TRouterConfigurationStatus>(7)), "");
}

} // namespace corvalin::test
