/*
 * Drives TRouterUpdates through its update stages, with the clocks, the random source, the command
 * runner and the log replaced by test doubles. A request or the scheduled minute gives the driver
 * work, Step() starts a script, the test plays that script by writing update.status and
 * update.data, and a later Step() reads them and moves the status. Reading a result and starting
 * the next script are separate steps, which is why many tests call Step() twice in a row. The
 * UpdateDriver fixture holds the folder, clocks, runner and log that the drivers of one test
 * share. The wall clock decides when a scheduled check or installation is due, while the manual
 * clock measures how long a script has been running.
 */
#include "config/rttimanager.h"
#include "config/xmlstrings.h"
#include "foundation/datetime.h"
#include "foundation/systemcommands.h"
#include "monitoring/updates.h"
#include "tests/support/capturelog.h"
#include "tests/support/fakecommandrunner.h"
#include "tests/support/manualclock.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace corvalin
{
namespace
{

// The wall clock of these tests: a local time the test sets.
TDateTime GUpdatesTestNow = 0;

// A plain function, because the wall clock source is installed as a function address and can carry
// no state; the time it returns therefore lives in a global.
TWallClockReading UpdatesTestWallClock()
{
  return {GUpdatesTestNow, 0};
}

// Installs the test's wall clock for the lifetime of the object and puts the previous source back
// in the destructor, so that a fixed time doesn't leak into the tests that run afterwards. Set()
// changes what later readings return without installing anything again.
class TFixedWallClock
{
public:
  TFixedWallClock() : FPrevious(SetWallClockSource(&UpdatesTestWallClock)) {}
  ~TFixedWallClock() { SetWallClockSource(FPrevious); }
  void Set(int32_t Hour, int32_t Minute)
  {
    // The date stays the same for every call, so setting an earlier hour moves the clock back
    // within the same day and not on to the next one.
    GUpdatesTestNow = EncodeDateTime(2026, 12, 15, Hour, Minute, 0, 0);
  }

private:
  TWallClockSource FPrevious;
};

// Always draws the same number.
class TFixedRandom : public TRandomSource
{
public:
  uint32_t Value = 0;
  uint32_t NextInRange(uint32_t Low, uint32_t High) const override
  {
    // High is excluded from the range, so the largest result is High - 1. The default Value of 0
    // gives Low: for a range from 0 to 60, a Value of 2 gives 2 and a Value of 99 gives 59. Low
    // must be less than High, as std::clamp needs ordered bounds.
    return std::clamp(Value, Low, High - 1);
  }
};

// Each test builds its drivers as locals in the test body, so they are destroyed before the
// members here. That order matters because the environment hands out plain pointers to Clock and
// Random.
class UpdateDriver : public ::testing::Test
{
protected:
  // Starts at 10:00, the base for the first check time of each driver whose test doesn't set the
  // wall clock earlier.
  UpdateDriver() { Wall.Set(10, 0); }

  // Drivers made from separate calls still share the two files, the clock and the random source. A
  // test with several drivers must therefore step just the one whose result it has written.
  TUpdateDriverEnvironment Environment()
  {
    TUpdateDriverEnvironment E;
    E.StatusFile = Folder.File("update.status");
    E.DataFile = Folder.File("update.data");
    E.Clock = &Clock;
    E.Random = &Random;
    return E;
  }

  // Plays the end of a script: the driver learns of it when a following Step() reads this file.
  void Result(const std::string& Text) { Folder.WriteFile("update.status", Text); }
  // Must be written after the step that starts the check, since that step removes an existing data
  // file.
  void Data(const std::string& Text) { Folder.WriteFile("update.data", Text); }
  bool StatusFileExists() const { return std::filesystem::exists(Folder.File("update.status")); }
  std::vector<std::string> Started() const { return Runner.DetachedCommands(); }
  std::vector<std::string> Messages() const { return Log.Messages(); }

  TTempFolder Folder;
  TManualClock Clock;
  TFixedRandom Random;
  TFixedWallClock Wall;
  test::TFakeCommandRunner Runner;
  test::TCaptureLog Log;
};

// The started commands are compared as whole strings, so the double slash is part of the expected
// text.
const std::string Check = "/usr/local/bin//check-update";
const std::string Fetch = "/usr/local/bin//fetch-update";
const std::string Install = "/usr/local/bin//install-update";

TEST_F(UpdateDriver, CreationNamesTheObjectOffersTheUploadToolAndSchedulesTheFirstCheck)
{
  // The first check falls six hours after the driver is created plus the drawn number in minutes:
  // 10:00 with a draw of 2 gives 16:02.
  Random.Value = 2;
  TRouterUpdates Updates(Environment());
  EXPECT_EQ(Updates.GetObjectName(), "firmwareupdates");
  EXPECT_EQ(Updates.GetVisibleName(), "Router Firmware Update");
  EXPECT_EQ(Updates.GetDescription(),
            "Configuration settings for automatic and manual Router firmware updates");
  EXPECT_TRUE(Updates.GetStoredInFile());
  // The upload tool has to be in both lists, as each is looked up on its own.
  for (TConfigToolList* Tools : {&Updates.HTMLTools(), &Updates.AJAXTools()})
  {
    ASSERT_NE(Tools->FindTool("localupdate"), nullptr);
    EXPECT_EQ(Tools->FindTool("localupdate")->Caption, "Manual Firmware Upload");
  }
  EXPECT_EQ(Updates.GetAutoUpdateMode(), umCheck);
  EXPECT_EQ(Updates.GetUpdateStatus(), usIdle);
  EXPECT_EQ(Updates.GetAvailableUpdates(), "");
  // An hour of -1 stands for no install time, which keeps it apart from 0, the hour of midnight.
  EXPECT_EQ(Updates.InstallHour(), -1);
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"Next automatic check for firmware updates will be at 16:02"});
  // Hides the command constant of the same name for the rest of this test.
  const TPropertyMetaData* Install = Updates.MetaData().FindProperty("InstallUpdates");
  ASSERT_NE(Install, nullptr);
  EXPECT_FALSE(Install->StoredinConfig);
  // The last nine characters include the trailing space, and the next check expects no space after
  // "in one go.". Both pin the description character by character, so tidying its spacing fails
  // here.
  EXPECT_EQ(Install->Description.substr(Install->Description.size() - 9), "prompts! ");
  EXPECT_NE(Install->Description.find("in one go.Attention"), std::string::npos);
  EXPECT_TRUE(Updates.MetaData().FindProperty("UpdateStatus")->StoredinConfig);
}

// The rows run in order on one driver, so a rejected text is expected to leave the value of the
// last accepted row. "7:30" is refused for having four characters, "+7:30" has five but no digit
// in front, and "24:00" and "23:60" are just out of range. The empty text is accepted and clears
// the time, giving -1 for hour and minute.
TEST_F(UpdateDriver, InstallTimesMustBeFiveCharactersOfAValidTime)
{
  TRouterUpdates Updates(Environment());
  struct TCase
  {
    const char* Text;
    const char* Kept;
    int32_t Hour;
    int32_t Minute;
  };
  for (const TCase& Case : std::vector<TCase>{{"07:30", "07:30", 7, 30},
                                              {"7:30", "07:30", 7, 30},
                                              {"24:00", "07:30", 7, 30},
                                              {"12-30", "07:30", 7, 30},
                                              {"23:60", "07:30", 7, 30},
                                              {"+7:30", "07:30", 7, 30},
                                              {"23:59", "23:59", 23, 59},
                                              {"", "", -1, -1},
                                              {"00:00", "00:00", 0, 0}})
  {
    Updates.SetAutoInstallTime(Case.Text);
    EXPECT_EQ(Updates.GetAutoInstallTime(), Case.Kept) << Case.Text;
    EXPECT_EQ(Updates.InstallHour(), Case.Hour) << Case.Text;
    EXPECT_EQ(Updates.InstallMinute(), Case.Minute) << Case.Text;
  }
}

TEST_F(UpdateDriver, TheNextCheckWrapsPastMidnightAndOnlyAChangedModeReschedulesIt)
{
  // From 21:58, six hours and a draw of 3 minutes lead to 28:01, which wraps to 04:01. The minutes
  // carry into the hour before the hour wraps.
  Wall.Set(21, 58);
  Random.Value = 3;
  TRouterUpdates Updates(Environment());
  EXPECT_EQ(Updates.NextCheckHour(), 4);
  EXPECT_EQ(Updates.NextCheckMinute(), 1);
  EXPECT_EQ(Messages().back(), "Next automatic check for firmware updates will be at 04:01");
  Log.Clear();
  // The driver already starts in umCheck, so this sets the same mode again and must leave the
  // schedule and the log alone.
  Updates.SetAutoUpdateMode(umCheck);
  EXPECT_TRUE(Messages().empty());
  Wall.Set(1, 5);
  Random.Value = 0;
  // A changed mode schedules from the current wall clock and not from the previous schedule: 01:05
  // plus six hours and a draw of 0 gives 07:05.
  Updates.SetAutoUpdateMode(umInstall);
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"Next automatic check for firmware updates will be at 07:05"});
}

// The request stays pending across the check and the download and is cleared when the installation
// starts. Each stage takes one step to start its script and another to read the result.
TEST_F(UpdateDriver, AnInstallRequestInIdleChecksDownloadsAndInstallsEachAfterItsPredecessorsResult)
{
  TRouterUpdates Updates(Environment());
  Log.Clear();
  Updates.SetInstallUpdates(true);
  EXPECT_EQ(Updates.PendingRequest(), urInstall);
  Updates.Step();
  EXPECT_EQ(Updates.GetUpdateStatus(), usChecking);
  EXPECT_EQ(Started(), std::vector<std::string>{Check});
  Updates.Step(); // no result yet
  EXPECT_EQ(Updates.GetUpdateStatus(), usChecking);

  // The data goes in before the status word, so the list is complete by the time the step reads
  // the result.
  Data("Available updates\nfirmware 4.4.0 4.3.1\nmodem 2.0 1.9\n");
  Result("UpdatesAvailable\n");
  // The counter is compared before and after the step because the test relies on it growing, not
  // on its absolute value.
  const int32_t Before = Updates.GetChangeCount();
  Updates.Step();
  EXPECT_EQ(Updates.GetUpdateStatus(), usUpdatesAvailable);
  EXPECT_GT(Updates.GetChangeCount(), Before);
  // The file's first line is replaced by a fixed heading that ends in a carriage return and line
  // feed, while the module lines keep a plain line feed.
  EXPECT_EQ(Updates.GetAvailableUpdates(),
            "Firmware updates for the following modules are available (Module name, "
            "New version, Currently installed version):\r\nfirmware 4.4.0 4.3.1\n"
            "modem 2.0 1.9\n");
  // The pending install request carries the driver on from here; without one it would stay at
  // usUpdatesAvailable.
  Updates.Step();
  EXPECT_EQ(Updates.GetUpdateStatus(), usDownloading);
  EXPECT_FALSE(StatusFileExists()) << "the check's result is gone before the download starts";

  Result("Downloaded");
  const int32_t BeforeDownload = Updates.GetChangeCount();
  Updates.Step();
  EXPECT_EQ(Updates.GetUpdateStatus(), usReadyToInstall);
  EXPECT_EQ(Updates.GetChangeCount(), BeforeDownload) << "ready to install raises no notification";
  Updates.Step();
  EXPECT_EQ(Updates.GetUpdateStatus(), usInstalling);
  EXPECT_EQ(Updates.PendingRequest(), urNone);

  Result("Installed");
  Updates.Step();
  EXPECT_EQ(Updates.GetUpdateStatus(), usIdle);
  EXPECT_EQ(Started(), (std::vector<std::string>{Check, Fetch, Install}));
  EXPECT_EQ(Log.Entries(),
            (std::vector<std::pair<TLogSeverity, std::string>>{
                {lsInformational, "Manual installation of firmware updates requested"},
                {lsInformational, "Checking for firmware updates"},
                {lsNotice, "A firmware update for this router is available for download"},
                {lsInformational, "Downloading firmware updates"},
                {lsNotice, "Firmware updates have been downloaded and are ready to be installed"},
                {lsNotice, "Installing firmware updates"},
                {lsNotice, "Firmware updates have been installed. No reboot was needed."},
            }));
}

// A request is used up by the stage it asked for. The download request is gone once the download
// runs, and after the check request a further step leaves the status at usUpdatesAvailable and
// starts no fetch.
TEST_F(UpdateDriver, ADownloadRequestInIdleChecksFirstAndACheckRequestStopsAtTheCheck)
{
  TRouterUpdates Updates(Environment());
  Updates.SetDownloadUpdates(true);
  Updates.Step();
  Result("UpdatesAvailable");
  Updates.Step();
  Updates.Step();
  EXPECT_EQ(Updates.GetUpdateStatus(), usDownloading);
  EXPECT_EQ(Updates.PendingRequest(), urNone);
  // A failed stage returns to usIdle, from where the next request begins again with a check.
  Result("Error");
  Updates.Step();
  EXPECT_EQ(Updates.GetUpdateStatus(), usIdle);

  Updates.SetCheckForUpdates(true);
  Updates.Step();
  Result("UpdatesAvailable");
  Updates.Step();
  Updates.Step();
  EXPECT_EQ(Updates.GetUpdateStatus(), usUpdatesAvailable);
  EXPECT_EQ(Started(), (std::vector<std::string>{Check, Fetch, Check}));
}

// Each row gives the stage to bring the driver into, the word its script reports and the status
// and log line that follow. A null Line means that no entry is expected, and Severity is then
// unused. The words are trimmed but compared with case, and a word belonging to another stage,
// such as "Installed" during a check, leaves the stage running.
TEST_F(UpdateDriver, EachScriptsResultWordsMoveTheStatusAsTheTableSays)
{
  struct TCase
  {
    TUpdateRequest Request;
    const char* Word;
    TAutoUpdateStatus After;
    TLogSeverity Severity;
    const char* Line;
  };
  const std::vector<TCase> Cases = {
      {urCheck, "NoUpdatesAvailable", usIdle, lsDebug, nullptr},
      {urCheck, "Error", usIdle, lsError, "An error occured while trying to check for firmware updates"},
      {urCheck, "Installed", usChecking, lsDebug, nullptr},
      {urCheck, " UpdatesAvailable \r\n", usUpdatesAvailable, lsNotice,
       "A firmware update for this router is available for download"},
      {urCheck, "updatesavailable", usChecking, lsDebug, nullptr},
      {urDownload, "Error", usIdle, lsError, "An error occured while trying to download firmware updates"},
      {urDownload, "Installed", usDownloading, lsDebug, nullptr},
      {urInstall, "Error", usIdle, lsAlert,
       "An error occured while trying to install firmware updates - router may go out of service"},
      {urInstall, "Downloaded", usInstalling, lsDebug, nullptr},
  };
  for (const TCase& Case : Cases)
  {
    TRouterUpdates Updates(Environment());
    // Brings the driver into the stage the request's script runs in.
    if (Case.Request != urCheck)
    {
      // A download request starts the fetch directly only when a check has already found updates,
      // so the check is played first.
      Updates.SetCheckForUpdates(true);
      Updates.Step();
      Result("UpdatesAvailable");
      Updates.Step();
    }
    if (Case.Request == urInstall)
    {
      // In the same way, an installation needs a finished download. This block builds on the one
      // before it and must come second.
      Updates.SetDownloadUpdates(true);
      Updates.Step();
      Result("Downloaded");
      Updates.Step();
    }
    // All three setters have the same signature, so one member pointer serves every row.
    auto Setter = Case.Request == urCheck      ? &TRouterUpdates::SetCheckForUpdates
                  : Case.Request == urDownload ? &TRouterUpdates::SetDownloadUpdates
                                               : &TRouterUpdates::SetInstallUpdates;
    (Updates.*Setter)(true);
    Updates.Step();
    // Cleared after the script has started, so that only the entries caused by the result word are
    // compared.
    Log.Clear();
    Result(Case.Word);
    Updates.Step();
    EXPECT_EQ(Updates.GetUpdateStatus(), Case.After) << Case.Word;
    const auto Expected = Case.Line
                              ? std::vector<std::pair<TLogSeverity, std::string>>{{Case.Severity, Case.Line}}
                              : std::vector<std::pair<TLogSeverity, std::string>>{};
    EXPECT_EQ(Log.Entries(), Expected) << Case.Word;
    // Reads as an implication: a row that ends in usIdle must leave no request behind, or the next
    // step would start work again.
    EXPECT_TRUE(Case.After != usIdle || Updates.PendingRequest() == urNone) << Case.Word;
  }
}

TEST_F(UpdateDriver, AResultLeftFromAnEarlierRunIsRemovedBeforeTheScriptStarts)
{
  for (const char* Stale : {"Installed", "UpdatesAvailable", "Error"})
  {
    TRouterUpdates Updates(Environment());
    Result(Stale);
    Data("Old heading\nold 1.0 0.9\n");
    Updates.SetCheckForUpdates(true);
    Updates.Step();
    EXPECT_FALSE(StatusFileExists()) << Stale;
    EXPECT_FALSE(std::filesystem::exists(Folder.File("update.data"))) << Stale;
    // A surviving "UpdatesAvailable" or "Error" would be taken for the new script's answer in this
    // step and move the status on.
    Updates.Step();
    EXPECT_EQ(Updates.GetUpdateStatus(), usChecking) << Stale;
  }
}

TEST_F(UpdateDriver, AStageWithoutResultTimesOutToIdleWithAnAlert)
{
  TRouterUpdates Updates(Environment());
  Updates.SetDownloadTimeout(30);
  Updates.SetCheckForUpdates(true);
  Updates.Step();
  Result("UpdatesAvailable");
  Updates.Step();
  // Leaves an install request pending during the download, so the later check for urNone shows
  // that the time-out drops the request as well as the stage.
  Updates.SetInstallUpdates(true);
  Updates.Step();
  ASSERT_EQ(Updates.GetUpdateStatus(), usDownloading);
  Log.Clear();
  // The time-out of 30 s is 30000 ms on the manual clock. At 29999 ms the download still runs, and
  // one more millisecond ends it, so the limit itself counts as expired.
  Clock.Advance(29999);
  Updates.Step();
  EXPECT_EQ(Updates.GetUpdateStatus(), usDownloading);
  Clock.Advance(1);
  Updates.Step();
  EXPECT_EQ(Updates.GetUpdateStatus(), usIdle);
  EXPECT_EQ(Updates.PendingRequest(), urNone);
  EXPECT_EQ(Log.Entries(),
            (std::vector<std::pair<TLogSeverity, std::string>>{
                {lsAlert, "Downloading firmware updates timed out: fetch-update reported no result "
                          "within 30 s, the update status is idle again"}}));
  // A late result of the abandoned script is not read.
  Result("Downloaded");
  Updates.Step();
  EXPECT_EQ(Updates.GetUpdateStatus(), usIdle);
}

// A value outside the bounds is ignored, not clamped: 9 leaves the install time-out at 3600 and
// 86401 leaves the check time-out at 900. The value 10 is accepted, so the lower bound is
// inclusive.
TEST_F(UpdateDriver, TimeOutsKeepTheirBounds)
{
  TRouterUpdates Updates(Environment());
  EXPECT_EQ(Updates.GetCheckTimeout(), 900);
  EXPECT_EQ(Updates.GetDownloadTimeout(), 14400);
  EXPECT_EQ(Updates.GetInstallTimeout(), 3600);
  Updates.SetInstallTimeout(9);
  Updates.SetCheckTimeout(86401);
  EXPECT_EQ(Updates.GetInstallTimeout(), 3600);
  EXPECT_EQ(Updates.GetCheckTimeout(), 900);
  Updates.SetInstallTimeout(10);
  EXPECT_EQ(Updates.GetInstallTimeout(), 10);
}

// A refused request is dropped silently, with neither a pending request nor a log entry. Writing
// false to a request property has no effect either.
TEST_F(UpdateDriver, RequestsAreRefusedWhileAScriptDownloadsOrInstalls)
{
  TRouterUpdates Updates(Environment());
  Updates.SetDownloadUpdates(true);
  Updates.Step();
  Result("UpdatesAvailable");
  Updates.Step();
  Updates.Step();
  ASSERT_EQ(Updates.GetUpdateStatus(), usDownloading);
  Log.Clear();
  Updates.SetCheckForUpdates(true);
  Updates.SetDownloadUpdates(true);
  Updates.SetInstallUpdates(true);
  Updates.SetInstallUpdates(false);
  EXPECT_EQ(Updates.PendingRequest(), urNone);
  EXPECT_TRUE(Messages().empty());

  Result("Downloaded");
  Updates.Step();
  ASSERT_EQ(Updates.GetUpdateStatus(), usReadyToInstall);
  // With a download waiting to be installed, a check is refused as well, while an install request
  // is accepted.
  Updates.SetCheckForUpdates(true);
  EXPECT_EQ(Updates.PendingRequest(), urNone);
  Updates.SetInstallUpdates(true);
  EXPECT_EQ(Updates.PendingRequest(), urInstall);
  // The three properties work as triggers: they read as false even while urInstall is pending, so
  // PendingRequest() is the place to see what was asked for.
  EXPECT_FALSE(Updates.GetCheckForUpdates() || Updates.GetDownloadUpdates() || Updates.GetInstallUpdates());
}

TEST_F(UpdateDriver, AManualUpdateTakesOverOnlyAnIdleDriverOrOneWithUpdatesAvailable)
{
  TRouterUpdates Updates(Environment());
  Log.Clear();
  EXPECT_TRUE(Updates.BeginManualUpdate());
  EXPECT_EQ(Updates.GetUpdateStatus(), usReadyToInstall);
  // The first call has already moved the driver to usReadyToInstall, so the second is refused.
  // Both calls are logged, because the message records the request and not its outcome.
  EXPECT_FALSE(Updates.BeginManualUpdate());
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Manual firmware update requested",
                                                  "Manual firmware update requested"}));

  // A second driver gives a fresh idle state, as the first one is now held by the manual update.
  TRouterUpdates Checking(Environment());
  Checking.SetCheckForUpdates(true);
  Checking.Step();
  EXPECT_FALSE(Checking.BeginManualUpdate());
  EXPECT_EQ(Checking.GetUpdateStatus(), usChecking);
  Result("UpdatesAvailable");
  Checking.Step();
  // Once the check has reported, the driver no longer waits for a script, so the same call
  // succeeds.
  EXPECT_TRUE(Checking.BeginManualUpdate());
}

// A file with just a heading still yields the fixed heading with nothing below it, and carriage
// returns in the module lines are dropped. The row with null pointers writes no data file at all,
// which gives the text for no updates although the status word reports some.
TEST_F(UpdateDriver, TheListOfUpdatesComesFromTheDataFileWithoutItsFirstLine)
{
  struct TCase
  {
    const char* Data;
    const char* Expected;
  };
  const std::string Heading =
      "Firmware updates for the following modules are available (Module name, New version, "
      "Currently installed version):\r\n";
  for (const TCase& Case : std::vector<TCase>{
           {"Heading only\n", ""}, {"Heading\r\nfirmware 2 1\r\n", "firmware 2 1\n"}, {nullptr, nullptr}})
  {
    TRouterUpdates Updates(Environment());
    // Clears what the previous row left. Removing a file that doesn't exist is not an error here,
    // so the first row passes too.
    std::filesystem::remove(Folder.File("update.data"));
    Updates.SetCheckForUpdates(true);
    Updates.Step();
    if (Case.Data)
      Data(Case.Data);
    Result("UpdatesAvailable");
    Updates.Step();
    EXPECT_EQ(Updates.GetAvailableUpdates(),
              Case.Data ? Heading + Case.Expected
                        : "No firmware updates available (run \"Check for updates now\" to update)");
  }
}

TEST_F(UpdateDriver, TheAutomaticCycleUnderInstallWithoutATimeInstallsAsSoonAsTheDownloadIsDone)
{
  TRouterUpdates Updates(Environment());
  Updates.SetAutoUpdateMode(umInstall);
  // At 10:00 the check isn't due yet, so this step must start nothing.
  Updates.Step();
  EXPECT_TRUE(Started().empty());
  // Taking the time from the driver keeps the test independent of how the schedule is calculated.
  Wall.Set(Updates.NextCheckHour(), Updates.NextCheckMinute());
  Log.Clear();
  Updates.Step();
  EXPECT_TRUE(Updates.CycleActive());
  EXPECT_EQ(Updates.GetUpdateStatus(), usChecking);
  // Past the minute of the check, which would start a cycle again.
  Wall.Set(Updates.NextCheckHour(), Updates.NextCheckMinute() + 1);
  Result("UpdatesAvailable");
  Updates.Step();
  Updates.Step();
  EXPECT_EQ(Updates.GetUpdateStatus(), usDownloading);
  Result("Downloaded");
  Updates.Step();
  // Without an install time there is nothing to wait for, so the step after the download's result
  // starts the installation, and starting it ends the cycle.
  Updates.Step();
  EXPECT_EQ(Updates.GetUpdateStatus(), usInstalling);
  EXPECT_FALSE(Updates.CycleActive());
  EXPECT_EQ(Started(), (std::vector<std::string>{Check, Fetch, Install}));
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "Automatic check for firmware updates started",
                            "A firmware update for this router is available for download",
                            "Automatic download of firmware updates started",
                            "Firmware updates have been downloaded and are ready to be installed",
                            "Automatic installation of firmware updates started, router will restart soon"}));
}

// The wall clock stays at the minute of the check while the download finishes, so the step after
// it finds 23:30 not yet reached and leaves the cycle active and waiting. Moving the clock to
// 23:30 lets the next step install.
TEST_F(UpdateDriver, AScheduledInstallationWaitsForItsTimeAndACheckOnlyCycleEndsAtTheCheck)
{
  TRouterUpdates Updates(Environment());
  Updates.SetAutoUpdateMode(umInstall);
  Updates.SetAutoInstallTime("23:30");
  Wall.Set(Updates.NextCheckHour(), Updates.NextCheckMinute());
  Updates.Step();
  Result("UpdatesAvailable");
  Updates.Step();
  Updates.Step();
  Result("Downloaded");
  Updates.Step();
  Updates.Step();
  EXPECT_EQ(Updates.GetUpdateStatus(), usReadyToInstall);
  EXPECT_TRUE(Updates.CycleActive());
  Wall.Set(23, 30);
  Log.Clear();
  Updates.Step();
  EXPECT_EQ(Updates.GetUpdateStatus(), usInstalling);
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"Automatic installation of firmware updates (scheduled for 23:30) "
                                     "started, router will restart soon"});

  // Keeps the default mode umCheck, so its cycle ends with the check's result and the next check
  // is scheduled in the same step. That accounts for the two messages.
  TRouterUpdates CheckOnly(Environment());
  Wall.Set(CheckOnly.NextCheckHour(), CheckOnly.NextCheckMinute());
  CheckOnly.Step();
  Result("UpdatesAvailable");
  Log.Clear();
  CheckOnly.Step();
  EXPECT_FALSE(CheckOnly.CycleActive());
  EXPECT_EQ(CheckOnly.GetUpdateStatus(), usUpdatesAvailable);
  ASSERT_EQ(Messages().size(), 2u);
  // Compares the beginning of the message only, which leaves the scheduled time open.
  EXPECT_EQ(Messages()[1].rfind("Next automatic check for firmware updates will be at ", 0), 0u);

  TRouterUpdates Disabled(Environment());
  Disabled.SetAutoUpdateMode(umDisabled);
  // Even a disabled driver reports a next check time. Setting the clock to it shows that the mode,
  // and not a missing schedule, holds the cycle back.
  Wall.Set(Disabled.NextCheckHour(), Disabled.NextCheckMinute());
  Disabled.Step();
  EXPECT_FALSE(Disabled.CycleActive());
}

// Fails every detached start with an exception.
class TThrowingRunner : public TSystemCommandRunner
{
public:
  bool RunDetached(const std::string&) override { throw std::runtime_error("no process table"); }
};

TEST_F(UpdateDriver, AnExceptionInAStepIsLoggedAtCriticalAndTheNextStepRunsAsUsual)
{
  TRouterUpdates Updates(Environment());
  {
    TThrowingRunner Throwing;
    // Replaces the fixture's runner for this block only. Declared after Throwing, the guard is
    // destroyed first, so the published pointer never outlives its object.
    TPublishGuard<TSystemCommandRunner> Guard(ProcessCommandRunner(), &Throwing);
    Updates.SetCheckForUpdates(true);
    Log.Clear();
    Updates.Step();
  }
  // The start is announced before the runner is called, so the informational entry stands although
  // no script was started.
  EXPECT_EQ(Log.Entries(), (std::vector<std::pair<TLogSeverity, std::string>>{
                               {lsInformational, "Checking for firmware updates"},
                               {lsCritical, "Internal error in automatic update system: no process table"}}));
  Updates.Step();
  Updates.SetCheckForUpdates(true);
  Updates.Step();
  // The fixture's runner sees only starts made outside the block above, so the failed one isn't in
  // its list.
  EXPECT_EQ(Started(), std::vector<std::string>{Check});
}

TEST_F(UpdateDriver, TheStoredStatusIsNeverReadBackSoARestartBeginsIdle)
{
  TRouterUpdates Updates(Environment());
  Updates.SetAutoUpdateMode(umDownload);
  Updates.SetAutoInstallTime("03:15");
  Updates.SetCheckForUpdates(true);
  Updates.Step();
  ASSERT_EQ(Updates.GetUpdateStatus(), usChecking);
  TRTTIManager Writer;
  Writer.SetTagName("FIRMWAREUPDATES");
  Writer.SetRTTIObject(&Updates);
  const std::string Text = Writer.ObjectsToXML(0);
  // The status is written out for display or storage, which makes the idle status after reading a
  // property of the reader and not of an absent value.
  EXPECT_NE(Text.find("usChecking"), std::string::npos);

  TRouterUpdates Restarted(Environment());
  TXML Document;
  Document.SetText(Text);
  Document.Parse();
  TRTTIManager Reader;
  Reader.SetTagName("FIRMWAREUPDATES");
  Reader.SetRTTIObject(&Restarted);
  Reader.ApplyXML(*Document.FindNode("FIRMWAREUPDATES"));
  EXPECT_EQ(Restarted.GetUpdateStatus(), usIdle);
  EXPECT_EQ(Restarted.PendingRequest(), urNone);
  // The mode and install time do arrive, which proves that the document was applied and that the
  // status was left out on purpose of the same reading.
  EXPECT_EQ(Restarted.GetAutoUpdateMode(), umDownload);
  EXPECT_EQ(Restarted.GetAutoInstallTime(), "03:15");
}

} // namespace
} // namespace corvalin
