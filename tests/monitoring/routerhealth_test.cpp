// "RouterHealth" on a fixture tree: its readings, the memory guard's
// watermarks, the hardware watchdog, the CPU load figures and the health
// row of the private MIB.
#include "foundation/cpuloadmeter.h"
#include "foundation/log.h"
#include "monitoring/corvalinsnmpserver.h"
#include "monitoring/cpuloadinfo.h"
#include "monitoring/memoryguard.h"
#include "monitoring/privatemib.h"
#include "monitoring/rebootroad.h"
#include "monitoring/routerhealth.h"
#include "monitoring/watchdogdevice.h"
#include "tests/monitoring/fakehealthhost.h"
#include "tests/monitoring/snmpagenttestsupport.h"
#include "tests/support/capturelog.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// Copies the whole file through its stream buffer; an empty file and one that cannot be opened
// both give an empty string.
std::string ReadAll(const std::string& Path)
{
  std::ifstream In(Path);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

TEST(HealthFigures, MemoryTotalAndUptimeText)
{
  // The results are KiB. 2048 MiB are 2097152 KiB, of which 65 percent is 1363148.8, rounded to
  // 1363149; 512 MiB give 340787.2 and so 340787. The figure for 1024 MiB is exactly 640 MiB, a
  // little less than 65 percent.
  EXPECT_EQ(MemoryTotalOf(1024), 655360);
  EXPECT_EQ(MemoryTotalOf(2048), 1363149);
  EXPECT_EQ(MemoryTotalOf(512), 340787);
  // Hours are not padded, minutes and seconds have two digits: 93784 = 86400 + 2 * 3600 + 3 * 60 +
  // 4 gives "1 day(s) 2:03:04".
  const std::pair<int64_t, const char*> Uptimes[] = {
      {0, "0 day(s) 0:00:00"},
      {59, "0 day(s) 0:00:59"},
      {86399, "0 day(s) 23:59:59"},
      {93784, "1 day(s) 2:03:04"},
      {86400 * 400 + 3600 * 10 + 61, "400 day(s) 10:01:01"},
  };
  for (const auto& [Seconds, Text] : Uptimes)
    EXPECT_EQ(UptimeText(Seconds), Text);
}

// Records what a reboot road asks for instead of doing it. The actions hold this object's address,
// so it must outlive the road and stay where it is.
struct TRecordedRebootRequests
{
  std::vector<std::string> Scheduled;
  int ReadOnly = 0;
  TRebootActions Actions()
  {
    TRebootActions A;
    A.MakeStorageReadOnly = [this] { ++ReadOnly; };
    A.ScheduleReboot = [this](const std::string& Reason) { Scheduled.push_back(Reason); };
    // Does nothing, so that no test can restart the machine it runs on.
    A.RebootNow = [] {};
    return A;
  }
};

class MemoryGuardTest : public ::testing::Test
{
protected:
  // Gives every write recorded by the fake host as "path=text", in the order the host holds them.
  std::vector<std::string> Drops() const
  {
    std::vector<std::string> Paths;
    for (const auto& [Path, Text] : Host.Written())
      Paths.push_back(Path + "=" + Text);
    return Paths;
  }

  // The log and the host come first, so they are in place when the later members are built. The
  // recorder, the road and the guard follow in the order in which each refers to the one before.
  test::TCaptureLog Log;
  test::TFakeHealthHost Host;
  TRecordedRebootRequests Recorded;
  TRebootRoad Reboot{Recorded.Actions()};
  // Reboot below 32 MiB, critical below 64, warning below 128.
  TMemoryGuard Guard{{32, 64, 128}, &Reboot};
};

TEST_F(MemoryGuardTest, WatermarksFireOnlyBelowThemAndOnlyWhileFalling)
{
  struct TStep
  {
    int64_t FreeMiB;
    const char* Line; // the last line after the step; "" for none
    size_t DropCount;
  };
  // A step fires when it is below a mark and also lower than the step before. After 127 the rise
  // to 200 is silent, but it makes the following 100 a fall again. The drop counts add up over the
  // whole table, as only the log is cleared between steps.
  const TStep Steps[] = {
      {500, "", 0},
      {128, "", 0}, // exactly at the warning mark
      {127, "Remaining available memory dropped to 127 MiB", 1},
      {127, "", 1}, // not falling
      {200, "", 1},
      {100, "Remaining available memory dropped to 100 MiB", 2},
      {64, "Remaining available memory dropped to 64 MiB", 3}, // at the critical mark: a warning
      {63, "Remaining available memory dropped to 63 MiB, expect system reboot.", 4},
      {63, "", 4},
  };
  for (const TStep& Step : Steps)
  {
    Log.Clear();
    // The extra 512 KiB show that the figure is cut to whole MiB: 127 * 1024 + 512 = 130560 KiB is
    // reported and compared as 127.
    Guard.Check(Step.FreeMiB * 1024 + 512);
    EXPECT_EQ(Guard.MemoryFreeKB(), Step.FreeMiB * 1024 + 512);
    if (*Step.Line)
    {
      ASSERT_EQ(Log.Messages().size(), 1u) << Step.FreeMiB;
      EXPECT_EQ(Log.Messages()[0], Step.Line);
    }
    else
    {
      EXPECT_TRUE(Log.Messages().empty()) << Step.FreeMiB;
    }
    EXPECT_EQ(Drops().size(), Step.DropCount) << Step.FreeMiB;
  }
  EXPECT_EQ(Drops().size(), 4u);
  // Writing 3 asks the kernel to free the page cache together with its directory and inode caches.
  EXPECT_EQ(Drops().front(), "/proc/sys/vm/drop_caches=3");
  // Even the critical line only announces a reboot; none is scheduled above the lowest mark.
  EXPECT_TRUE(Recorded.Scheduled.empty());
}

TEST_F(MemoryGuardTest, BelowTheRebootMarkItRebootsEvenWhenNotFalling)
{
  Guard.Check(31 * 1024);
  EXPECT_EQ(
      Log.Messages().back(),
      "Remaining available memory dropped to 31 MiB, which is below the safety low watermark of 32 MiB, "
      "rebooting system.");
  // The first check already fires, so no earlier reading is needed for comparison.
  EXPECT_EQ(Log.Entries().back().first, lsEmergency);
  EXPECT_EQ(Recorded.Scheduled.size(), 1u);
  // The storage stays writable on this road.
  EXPECT_EQ(Recorded.ReadOnly, 0);
  // The same figure again: the other two marks would stay silent, but this one logs a second time.
  // No caches are dropped on this road.
  Guard.Check(31 * 1024);
  EXPECT_EQ(Log.Messages().size(), 2u);
  EXPECT_TRUE(Drops().empty());
}

TEST_F(MemoryGuardTest, ZeroWatermarksAndUnknownFreeMemoryDoNothing)
{
  // An unknown figure is stored as it is, but must not be taken for one below every mark.
  Guard.Check(-1);
  EXPECT_EQ(Guard.MemoryFreeKB(), -1);
  // With marks of zero even a fall from 1024 to 0 is silent, because 0 is not below 0.
  Guard.SetWatermarks({0, 0, 0});
  Guard.Check(1024);
  Guard.Check(0);
  EXPECT_TRUE(Log.Messages().empty());
  EXPECT_TRUE(Drops().empty());
  EXPECT_EQ(Guard.MemoryFreeKB(), 0);
}

TEST(AvailableMemory, MemAvailableFirstThenTheSystemsFigure)
{
  TTempFolder Folder;
  Folder.WriteFile("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\nMemAvailable: 777 kB\n");
  EXPECT_EQ(ReadAvailableMemoryKiB(Folder.File("proc")), 777);
  Folder.WriteFile("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\n");
  // The fallback asks the real machine, so only its sign can be checked.
  EXPECT_GT(ReadAvailableMemoryKiB(Folder.File("proc")), 0); // sysinfo's free plus buffers
  EXPECT_GT(ReadAvailableMemoryKiB(Folder.File("nothing")), 0);
}

TEST(WatchdogDevice, OneWritePerFeedAndAReopenAfterFailure)
{
  test::TCaptureLog Log;
  TTempFolder Folder;
  Folder.WriteFile("watchdog", "");
  test::TFakeHealthHost Host;
  // Set before the device is built, because its constructor makes the first attempt to open.
  Host.OpenErrno = EBUSY;
  TWatchdogDevice Watchdog;
  EXPECT_EQ(Log.Messages().back(),
            "Software Watchdog could not be opened (Errorcode " + std::to_string(EBUSY) + ")");
  // Feeding a closed device tries one reopen first, so this call adds two lines: the failed reopen
  // and the refusal.
  EXPECT_FALSE(Watchdog.Feed());
  const std::vector<std::string> Expected{"Software Watchdog could not be opened (Errorcode 16)",
                                          "Software Watchdog could not be reopened (Errorcode 16)",
                                          "Software Watchdog is not open!"};
  EXPECT_EQ(Log.Messages(), Expected);
  Host.SetWatchdogPath(Folder.File("watchdog"));
  EXPECT_TRUE(Watchdog.Feed());
  EXPECT_EQ(Log.Messages().back(), "Reopened Software Watchdog");
  EXPECT_TRUE(Watchdog.Feed());
  // Each successful feed writes one byte, and the failed one left nothing behind.
  EXPECT_EQ(ReadAll(Folder.File("watchdog")), "AA");
  // The constructor's attempt, the failed reopen and the successful one. The feed after that used
  // the device already open.
  EXPECT_EQ(Host.Opens(), 3);
  Watchdog.StopFeeding();
  // Once feeding is stopped the device refuses further feeds and the file stays as it was.
  EXPECT_FALSE(Watchdog.Feed());
  EXPECT_EQ(ReadAll(Folder.File("watchdog")), "AA");
}

// Two cores, idle then fully busy on core 1.
class TProcStatScript
{
public:
  bool Read(std::string& Text)
  {
    // These figures are running totals, so a load comes from the difference of two reads. When
    // FBusy goes from 0 to 100, the first figure of cpu1 goes from 0 to 200 while its idle figure
    // stays at FIdle.
    Text = "cpu  0 0 0 0\ncpu0 " + std::to_string(FBusy) + " 0 0 100 0\ncpu1 " + std::to_string(FBusy * 2) +
           " 0 0 " + std::to_string(FIdle) + " 0\n";
    return true;
  }
  int64_t FBusy = 0;
  int64_t FIdle = 0;
};

class RouterHealthTest : public ::testing::Test
{
protected:
  RouterHealthTest()
  {
    // The resident pages in this record are the 1543 that the memory figures below are worked out
    // from.
    Folder.WriteFile("proc/4242/stat",
                     "4242 (corvalind) S 1 4242 4242 0 -1 4194624 2735 0 0 0 12 34 0 0 20 0 9 "
                     "0 123456 283115520 1543 18446744073709551615 1 2 3 0 0 0 0 4096 0 0 0 0 "
                     "17 3 0 0 0 0 0\n");
    Folder.WriteFile("proc/cpuinfo", "cpu MHz\t\t: 1999.500\ncpu MHz\t\t: 2400.000\n");
    // The chip's name decides the use of its reading: k10temp serves as the processor's
    // temperature and acpitz as the system's.
    Folder.WriteFile("hwmon/hwmon0/name", "k10temp\n");
    Folder.WriteFile("hwmon/hwmon0/temp1_input", "47950\n");
    Folder.WriteFile("hwmon/hwmon1/name", "acpitz\n");
    Folder.WriteFile("hwmon/hwmon1/temp1_input", "38000\n");
    // The device member was built before this body runs and has made its first attempt to open by
    // now; a later feed reopens it if that failed.
    Folder.WriteFile("watchdog", "");
  }

  THealthSources Sources()
  {
    THealthSources S;
    S.ProcRoot = Folder.File("proc");
    S.HwmonRoot = Folder.File("hwmon") + "/";
    // Reads the field at each call, so a test can change the free memory between two refreshes.
    S.AvailableMemoryKiB = [this] { return FreeKiB; };
    S.UptimeSeconds = [] { return int64_t(93784); };
    S.Pid = 4242;
    S.InstalledMiB = 1024;
    S.CoreCount = 2;
    S.Watermarks = {32, 64, 128};
    // The device and the road are lent by pointer; as fixture members they outlive the health
    // object of each test.
    S.Watchdog = &Watchdog;
    S.Reboot = &Reboot;
    return S;
  }

  test::TCaptureLog Log;
  TTempFolder Folder;
  test::TFakeHealthHost Host{Folder.File("watchdog")};
  TWatchdogDevice Watchdog;
  TRecordedRebootRequests Recorded;
  TRebootRoad Reboot{Recorded.Actions(), &Watchdog};
  int64_t FreeKiB = 900 * 1024;
};

TEST_F(RouterHealthTest, TheFirstRefreshTakesEveryReadingButTheCPULoad)
{
  // The constructor does the first refresh itself, which is why the counter is at 1 and the
  // watchdog has one byte before any call to Refresh.
  TRouterHealth Health(Sources());
  EXPECT_EQ(Health.GetObjectName(), "RouterHealth");
  EXPECT_EQ(Health.GetCPUCoreCount(), 2);
  EXPECT_EQ(Health.GetMemoryTotal(), 655360);
  // 1543 pages of 4 KiB make 6172 KiB.
  EXPECT_EQ(Health.GetMemoryUsage(), 1543 * 4);
  EXPECT_EQ(Health.GetMemoryFreeKB(), 900 * 1024);
  // The sensor gives thousandths of a degree and the rest is cut, not rounded: 47950 reads 47.
  EXPECT_EQ(Health.GetCPUTemperature(), 47);
  EXPECT_EQ(Health.GetSystemTemperature(), 38);
  EXPECT_EQ(Health.GetUptime(), "1 day(s) 2:03:04");
  EXPECT_EQ(Health.RefreshCounter(), 1u);
  EXPECT_EQ(Health.GetCPULoad()->GetCPUSpeed(), 2400);
  EXPECT_EQ(ReadAll(Folder.File("watchdog")), "A");
}

TEST_F(RouterHealthTest, RefreshesFillTheHealthRow)
{
  TCorvalinSNMPServer Agent{0, 0, 0, "public"};
  TvpnRouterHealthInformation Row(Agent);
  TProcStatScript Script;
  TCPULoadMeter Meter([&](std::string& Text) { return Script.Read(Text); }, {0, 1});
  Meter.Resume();
  TRouterHealth Health(Sources());
  Health.GetCPULoad()->AttachMeter(&Meter);
  // Attaching the row fills it at once from the readings already taken, so its columns can be
  // checked without another refresh.
  Health.AttachHealthRow(&Row);
  const auto Column = [&](uint32_t N) { return test::AgentNumber(Agent, test::PrivateName({2, N, 0})); };
  EXPECT_EQ(Column(6), 655360);
  EXPECT_EQ(Column(2), 1543 * 4);
  EXPECT_EQ(Column(3), 38);
  EXPECT_EQ(Column(4), 47);
  // The meter samples (the start-up's tasklet does it once a second); the
  // next refresh copies its figures.
  Meter.Refresh();
  Script.FBusy = 100;
  Script.FIdle = 0;
  Meter.Refresh();
  Folder.WriteFile("hwmon/hwmon0/temp1_input", "81000\n");
  Folder.WriteFile("hwmon/hwmon1/temp1_input", "garbage\n");
  FreeKiB = 500 * 1024;
  Health.Refresh(10);
  EXPECT_EQ(Health.GetCPULoad()->GetCurrentLoad(), Meter.CurrentLoad());
  EXPECT_EQ(Health.GetCPULoad()->GetAverageLoad(), Meter.AverageLoad());
  EXPECT_EQ(Health.GetCPULoad()->GetCoreLoad(1), Meter.CoreLoad(1));
  // Cores count from 0, so with two of them index 2 is out of range.
  EXPECT_EQ(Health.GetCPULoad()->GetCoreLoad(2), -1);
  EXPECT_GT(Meter.CurrentLoad(), 0);
  // The row carries the average load, not the current one.
  EXPECT_EQ(Column(1), Meter.AverageLoad());
  EXPECT_EQ(Column(4), 81);
  EXPECT_EQ(Column(3), 38); // the bad reading keeps the last value
  EXPECT_EQ(Health.GetMemoryFreeKB(), 500 * 1024);
  EXPECT_EQ(ReadAll(Folder.File("watchdog")), "AA");
  // The health object lets go of the row and the meter before the test ends.
  Health.AttachHealthRow(nullptr);
  Health.GetCPULoad()->AttachMeter(nullptr);
}

TEST_F(RouterHealthTest, MissingAndBrokenSourcesGiveMinusOne)
{
  // Each source fails in its own way: an empty record, a number far too long, an empty sensor file
  // and an unknown memory figure. With no good value taken before, there is none to keep, so the
  // readings are -1.
  Folder.WriteFile("proc/4242/stat", "");
  Folder.WriteFile("hwmon/hwmon0/temp1_input", std::string(100000, '9'));
  Folder.WriteFile("hwmon/hwmon1/temp1_input", "");
  FreeKiB = -1;
  TRouterHealth Health(Sources());
  EXPECT_EQ(Health.GetMemoryUsage(), -1);
  EXPECT_EQ(Health.GetCPUTemperature(), -1);
  EXPECT_EQ(Health.GetSystemTemperature(), -1);
  EXPECT_EQ(Health.GetMemoryFreeKB(), -1);
  // Further refreshes must cope with the same broken sources and still give no figure.
  for (int N = 0; N < 3; ++N)
    Health.Refresh(10);
  EXPECT_EQ(Health.GetMemoryUsage(), -1);
}

TEST_F(RouterHealthTest, LowMemoryReachesTheRebootRoad)
{
  FreeKiB = 10 * 1024;
  // The refresh in the constructor already passes the 10 MiB to the memory guard, so the reboot is
  // requested without a call to Refresh.
  TRouterHealth Health(Sources());
  EXPECT_TRUE(Log.Contains("Remaining available memory dropped to 10 MiB, which is below the safety low "
                           "watermark of 32 MiB, rebooting system."));
  EXPECT_EQ(Recorded.Scheduled.size(), 1u);
}

TEST(CPULoadInfo, MetadataFollowsTheCoresAndTheClock)
{
  TTempFolder Folder;
  Folder.WriteFile("cpuinfo", "cpu MHz\t\t: 2000.5\n");
  TCPULoadInfo Four(4, Folder.File("cpuinfo"));
  EXPECT_EQ(Four.GetObjectName(), "CPULoad");
  EXPECT_EQ(Four.GetCPUSpeed(), 2000);
  EXPECT_EQ(Four.GetCoreCount(), 4);
  // Loads are indexed from 0 but the properties are named from 1: index 3 belongs to Core4Load,
  // and index 4 is out of range.
  EXPECT_EQ(Four.GetCoreLoad(3), 0);
  EXPECT_EQ(Four.GetCoreLoad(4), -1);
  EXPECT_NE(Four.MetaData().FindProperty("Core4Load"), nullptr);
  EXPECT_EQ(Four.MetaData().FindProperty("Core5Load"), nullptr);
  EXPECT_NE(Four.MetaData().FindProperty("CPUSpeed"), nullptr);
  TCPULoadInfo One(1, Folder.File("missing"));
  EXPECT_EQ(One.GetCPUSpeed(), -1);
  // A single core gets no property of its own, though its load can still be read at index 0. An
  // unknown clock likewise leaves CPUSpeed out of the metadata.
  EXPECT_EQ(One.MetaData().FindProperty("Core1Load"), nullptr);
  EXPECT_EQ(One.MetaData().FindProperty("CPUSpeed"), nullptr);
  EXPECT_EQ(One.GetCoreLoad(0), 0);
  // Without a meter a refresh keeps the figures.
  One.Refresh();
  EXPECT_EQ(One.GetAverageLoad(), 0);
}

} // namespace
} // namespace corvalin
