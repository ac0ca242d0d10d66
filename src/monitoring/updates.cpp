/*
 * Drives firmware updates as a state machine that advances a little on each call of Step. The work
 * itself is done by detached scripts for checking, fetching and installing, which report back
 * through a status file that is polled until it holds a known word or the stage times out. Two
 * sources start stages: a manual request, which setters merely record for Step to pick up, and an
 * automatic cycle that begins at a scheduled time of day. Both share one status, which normally
 * runs from idle through checking, updates available, downloading, ready and installing back to
 * idle.
 */
#include "monitoring/updates.h"

#include "config/propertydeclaration.h"
#include "foundation/datetime.h"
#include "foundation/log.h"
#include "foundation/numbertext.h"
#include "foundation/systemcommands.h"
#include "foundation/tokens.h"
#include "foundation/uniquedescriptor.h"
#include "monitoring/wwanimagecache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace corvalin
{

namespace
{

constexpr char CheckScript[] = "check-update";
constexpr char FetchScript[] = "fetch-update";
constexpr char InstallScript[] = "install-update";

// Seconds. The property table and StoreTimeout both use these bounds, so a change here reaches
// both.
constexpr int32_t MinimumTimeout = 10;
constexpr int32_t MaximumTimeout = 86400;

// At most Limit bytes of a regular file; empty when it is missing, not a
// regular file or unreadable. Never waits: a pipe or device put in the
// file's place is not read.
std::string ReadResultFile(const std::string& Path, int64_t Limit)
{
  // O_NONBLOCK lets the open return at once on a pipe without a writer, and O_NOFOLLOW refuses a
  // link in the file's place. The type is checked on the open descriptor, so what is checked is
  // also what is read.
  TUniqueDescriptor File(::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat Info;
  if (!File.Valid() || ::fstat(File.Get(), &Info) != 0 || !S_ISREG(Info.st_mode))
    return std::string();
  std::string Text(static_cast<size_t>(Limit), '\0');
  size_t Done = 0;
  // One read may return less than was asked for, so it repeats until the limit, the end of the
  // file or an error. After an error the bytes read so far are kept.
  while (Done < Text.size())
  {
    const ssize_t N = ::read(File.Get(), Text.data() + Done, Text.size() - Done);
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      break;
    Done += static_cast<size_t>(N);
  }
  Text.resize(Done);
  return Text;
}

// Without leading and trailing blanks and control characters.
std::string TrimText(const std::string& Text)
{
  // Text of blanks alone moves Start up to End, and the second loop then stops at once, giving an
  // empty string. The unsigned casts keep bytes from 0x80 up from being trimmed as if they were
  // negative.
  size_t Start = 0;
  size_t End = Text.size();
  while (Start < End && static_cast<unsigned char>(Text[Start]) <= ' ')
    ++Start;
  while (End > Start && static_cast<unsigned char>(Text[End - 1]) <= ' ')
    --End;
  return Text.substr(Start, End - Start);
}

// A two-digit decimal field, -1 otherwise.
int32_t TwoDigits(const std::string& Text, size_t At)
{
  // Text must reach at least to At + 1; SetAutoInstallTime checks the length first. "07" gives 7,
  // and "7:" gives -1.
  const char A = Text[At];
  const char B = Text[At + 1];
  if (A < '0' || A > '9' || B < '0' || B > '9')
    return -1;
  return (A - '0') * 10 + (B - '0');
}

const char* StageName(TAutoUpdateStatus Stage)
{
  // Used for the time-out message, where the status is one of the three running stages, so the
  // default stands for installing.
  switch (Stage)
  {
  case usChecking:
    return "Checking for firmware updates";
  case usDownloading:
    return "Downloading firmware updates";
  default:
    return "Installing firmware updates";
  }
}

} // namespace

const TPropertyTable& TRouterUpdates::ClassProperties()
{
  using C = TRouterUpdates;
  // Built on the first call and shared by all objects of the class. UpdateStatus and
  // AvailableUpdates are added without a setter, since Step alone produces the list and the status
  // follows the update's progress.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TRouterUpdates")
          .Add(
              "AutoUpdateMode", &C::GetAutoUpdateMode, &C::SetAutoUpdateMode,
              Shown(
                  "Automatic update mode",
                  "Defines if the router should automatically check for available Firmware updates "
                  "periodically, download and install them. If you select \"Check\", the automatic update "
                  "system will only poll if updates are available, but not download and install them. If you "
                  "select \"Download\", the update system will download updates as soon as they are "
                  "available. Finally if you select \"Install\", the update system will automatically check "
                  "for, download and install updates. The time of day at which downloaded updates are "
                  "installed may be defined using the \"Auto install time\" setting. Attention: Automatic "
                  "Installation of updates will cause a router reboot!"))
          .Add("AutoInstallTime", &C::GetAutoInstallTime, &C::SetAutoInstallTime,
               Shown("Time of day to install updates at",
                     "This is the time of day in 24-hours format downloaded updates should automatically be "
                     "installed at (if enabled in the \"Automatic update mode\"). Example: 23:30. If this is "
                     "left "
                     "empty, updates will be installed immediately after being downloaded."))
          .Add("UpdateStatus", &C::GetUpdateStatus,
               Shown("Update status", "Current status of the firmware update system."))
          .Add<TMemoString>(
              "AvailableUpdates", &C::GetAvailableUpdates,
              Shown("List of available updates",
                    "This is a list of available firmware updates that apply to this router and "
                    "may be installed."))
          .Add("CheckForUpdates", &C::GetCheckForUpdates, &C::SetCheckForUpdates,
               Shown("Check for updates now",
                     "This will check for available updates on the server. The check will be done in the "
                     "background. As soon as updates are found, the update status will be updated to "
                     "\"UpdatesAvailable\", and you will be able to get the updates downloaded using the "
                     "\"Download updates now\" function.")
                   .NotStored())
          .Add("DownloadUpdates", &C::GetDownloadUpdates, &C::SetDownloadUpdates,
               Shown("Download available updates now",
                     "This function will check for updates, and if updates are available, download them. As "
                     "soon as downloading the updates has finished, the \"Update status\" will change to "
                     "\"ReadyToInstall\".")
                   .NotStored())
          .Add("InstallUpdates", &C::GetInstallUpdates, &C::SetInstallUpdates,
               Shown("Install available updates now",
                     "This function will install downloaded updates now. If updates haven't been downloaded "
                     "yet, this function will first check for updates, download and then install them in one "
                     "go.Attention: Installation of updates will cause a router reboot as soon as the "
                     "installation has finished without any further prompts! ")
                   .NotStored())
          .Add("CheckTimeout", &C::GetCheckTimeout, &C::SetCheckTimeout,
               Shown("Time-out of an update check (s)",
                     "Seconds the check for updates may take. A check that has not reported its result by "
                     "then is abandoned and the update status returns to idle.")
                   .Limits(MinimumTimeout, MaximumTimeout)
                   .Expertise(ueExpert))
          .Add("DownloadTimeout", &C::GetDownloadTimeout, &C::SetDownloadTimeout,
               Shown("Time-out of an update download (s)",
                     "Seconds the download of updates may take. A download that has not reported its result "
                     "by then is abandoned and the update status returns to idle.")
                   .Limits(MinimumTimeout, MaximumTimeout)
                   .Expertise(ueExpert))
          .Add("InstallTimeout", &C::GetInstallTimeout, &C::SetInstallTimeout,
               Shown("Time-out of an update installation (s)",
                     "Seconds the installation of updates may take. An installation that has not reported "
                     "its result by then is reported as failed and the update status returns to idle.")
                   .Limits(MinimumTimeout, MaximumTimeout)
                   .Expertise(ueExpert))
          .Build();
  return Table;
}

TRouterUpdates::TRouterUpdates(TUpdateDriverEnvironment Environment) : FEnvironment(std::move(Environment))
{
  SetObjectName("firmwareupdates");
  SetVisibleName("Router Firmware Update");
  SetDescription("Configuration settings for automatic and manual Router firmware updates");
  SetStoredInFile(true);
  HTMLTools().AddTool("localupdate", "Manual Firmware Upload", "", false, false);
  AJAXTools().AddTool("localupdate", "Manual Firmware Upload", "", false, false);
  // Draws from FEnvironment.Random, so the environment passed in must already hold a usable
  // generator.
  ScheduleNextCheck();
}

void TRouterUpdates::SetAutoUpdateMode(TAutoUpdateMode Mode)
{
  // The exchange returns the previous mode, so setting the same mode again neither reports a
  // change nor moves the next check. A real change puts the next check about six hours from now.
  if (FAutoUpdateMode.exchange(Mode, std::memory_order_relaxed) == Mode)
    return;
  Changed(false);
  ScheduleNextCheck();
}

std::string TRouterUpdates::GetAutoInstallTime() const
{
  TLockGuard Guard(FLock);
  return FAutoInstallTime;
}

void TRouterUpdates::SetAutoInstallTime(const std::string& Text)
{
  // Both stay -1 for an empty text, which StepCycle reads as "install as soon as the download is
  // ready". Text that is not a valid HH:MM is ignored and the earlier time stays: "23:30" is
  // stored as 23 and 30, while "9:05" fails on its length and "24:00" on its hour.
  int32_t Hour = -1;
  int32_t Minute = -1;
  if (!Text.empty())
  {
    if (Text.size() != 5 || Text[2] != ':')
      return;
    Hour = TwoDigits(Text, 0);
    Minute = TwoDigits(Text, 3);
    if (Hour < 0 || Hour > 23 || Minute < 0 || Minute > 59)
      return;
  }
  {
    // The text and its two parsed numbers are replaced under one lock, so two concurrent setters
    // cannot leave the text of one with the numbers of the other.
    TLockGuard Guard(FLock);
    if (FAutoInstallTime == Text)
      return;
    FAutoInstallTime = Text;
    FInstallHour.store(Hour, std::memory_order_relaxed);
    FInstallMinute.store(Minute, std::memory_order_relaxed);
  }
  // Called after the lock is released, so that code reacting to the change can read the install
  // time without waiting on this thread.
  Changed(false);
}

std::string TRouterUpdates::GetAvailableUpdates() const
{
  TLockGuard Guard(FLock);
  return FAvailableUpdates;
}

void TRouterUpdates::Request(TUpdateRequest Request, const char* Line, bool AllowedWhileReady)
{
  // A download or installation under way refuses all requests, and a finished download accepts
  // just an installation. A request made during a check is accepted and waits for its result.
  const TAutoUpdateStatus Status = GetUpdateStatus();
  if (Status == usDownloading || Status == usInstalling || (Status == usReadyToInstall && !AllowedWhileReady))
    return;
  Log(lsInformational, Line);
  // There is a single slot: a later request replaces one that Step has not yet dealt with.
  FRequest.store(Request, std::memory_order_release);
}

void TRouterUpdates::SetCheckForUpdates(bool Value)
{
  // Writing false does nothing; it does not withdraw a pending request.
  if (Value)
    Request(urCheck, "Manual check for firmware updates requested", false);
}

void TRouterUpdates::SetDownloadUpdates(bool Value)
{
  if (Value)
    Request(urDownload, "Manual download of firmware updates requested", false);
}

void TRouterUpdates::SetInstallUpdates(bool Value)
{
  if (Value)
    Request(urInstall, "Manual installation of firmware updates requested", true);
}

void TRouterUpdates::StoreTimeout(std::atomic<int32_t>& Timeout, int32_t Seconds)
{
  // The range is tested first, so a value such as 5 is dropped without touching the stored one.
  // Within the range, a change is reported only if the value differs.
  if (Seconds >= MinimumTimeout && Seconds <= MaximumTimeout &&
      Timeout.exchange(Seconds, std::memory_order_relaxed) != Seconds)
    Changed(false);
}

void TRouterUpdates::SetCheckTimeout(int32_t Seconds)
{
  StoreTimeout(FCheckTimeout, Seconds);
}

void TRouterUpdates::SetDownloadTimeout(int32_t Seconds)
{
  StoreTimeout(FDownloadTimeout, Seconds);
}

void TRouterUpdates::SetInstallTimeout(int32_t Seconds)
{
  StoreTimeout(FInstallTimeout, Seconds);
}

std::string TRouterUpdates::ReadStatusResult() const
{
  return TrimText(ReadResultFile(FEnvironment.StatusFile, StatusFileLimit));
}

bool TRouterUpdates::BeginManualUpdate()
{
  Log(lsInformational, "Manual firmware update requested");
  TAutoUpdateStatus Status = usIdle;
  // Compare and exchange keeps this from overwriting a status that Step changes at the same
  // moment. It succeeds from idle or from updates available; in any other status, ready to install
  // included, the caller gets false.
  if (FStatus.compare_exchange_strong(Status, usReadyToInstall, std::memory_order_acq_rel))
    return true;
  // The failed exchange wrote the actual status into this variable, so the expected value must be
  // set again.
  Status = usUpdatesAvailable;
  return FStatus.compare_exchange_strong(Status, usReadyToInstall, std::memory_order_acq_rel);
}

void TRouterUpdates::ScheduleNextCheck()
{
  // Picks a time of day about six hours ahead with a few random minutes added. At 20:58 with a
  // draw of 4, the minute 62 becomes 2 and carries into the hour, 27 becomes 3, and the check is
  // due at 03:02. No date is kept, because StepCycle compares just hour and minute.
  const TDateTimeParts Now = DecodeDateTime(ReadWallClock().LocalTime);
  int32_t Hour = Now.Hour + 6;
  int32_t Minute = Now.Minute + static_cast<int32_t>(FEnvironment.Random->NextInRange(0, 5));
  if (Minute >= 60)
  {
    Minute -= 60;
    ++Hour;
  }
  if (Hour > 23)
    Hour -= 24;
  FNextCheckHour.store(Hour, std::memory_order_relaxed);
  FNextCheckMinute.store(Minute, std::memory_order_relaxed);
  Log(lsInformational, "Next automatic check for firmware updates will be at " + IntToStrZeroPad(Hour, 2) +
                           ":" + IntToStrZeroPad(Minute, 2));
}

bool TRouterUpdates::StartScript(const char* Script, TAutoUpdateStatus Stage)
{
  // A result an earlier run left behind would be read as this run's.
  for (const std::string* File :
       {&FEnvironment.StatusFile, Stage == usChecking ? &FEnvironment.DataFile : nullptr})
    if (File && ::unlink(File->c_str()) != 0 && errno != ENOENT)
    {
      Log(lsError, "Cannot remove the earlier firmware update result " + *File + ": " + std::strerror(errno) +
                       "; " + Script + " not started");
      // Without this, a pending request would make the next Step try the same start and log the
      // same error again.
      FRequest.store(urNone, std::memory_order_release);
      return false;
    }
  // StepResult measures the stage's time-out from here and names this script in its message.
  FStageStarted = FEnvironment.Clock->Milliseconds();
  FStageScript = Script;
  // Nothing about the script's outcome comes back from this call; StepResult learns it from the
  // status file or by the time-out. The old files must be gone by now, or removing them could
  // delete the new result.
  RunDetached(FEnvironment.ScriptFolder + "/" + Script);
  SetStatus(Stage);
  return true;
}

void TRouterUpdates::EndStage(bool Notify)
{
  // Idle and no request belong together: a download or install request left pending in the idle
  // status would start a new check at the next Step, repeating a failing sequence without end.
  SetStatus(usIdle);
  FRequest.store(urNone, std::memory_order_release);
  if (Notify)
    Changed(false);
}

int32_t TRouterUpdates::StageTimeout(TAutoUpdateStatus Stage) const
{
  return Stage == usChecking      ? GetCheckTimeout()
         : Stage == usDownloading ? GetDownloadTimeout()
                                  : GetInstallTimeout();
}

void TRouterUpdates::StepRequest()
{
  // A request may need several stages, one per status. An install request in the idle status
  // starts a check and stays pending, starts the download once updates are available, and is
  // cleared when the install script starts. A request that does not fit the current status waits.
  const TUpdateRequest Pending = PendingRequest();
  const TAutoUpdateStatus Status = GetUpdateStatus();
  // KeepRequest is true when the check is just a step towards a download or installation. If the
  // script cannot be started, StartScript has already cleared the request.
  auto Check = [this](bool KeepRequest)
  {
    Log(lsInformational, "Checking for firmware updates");
    if (StartScript(CheckScript, usChecking) && !KeepRequest)
      FRequest.store(urNone, std::memory_order_release);
  };
  auto Download = [this](bool KeepRequest)
  {
    FlushWWANImageCache();
    Log(lsInformational, "Downloading firmware updates");
    if (StartScript(FetchScript, usDownloading) && !KeepRequest)
      FRequest.store(urNone, std::memory_order_release);
  };
  switch (Pending)
  {
  // A new check is also allowed when updates are already known, which refreshes the list.
  case urCheck:
    if (Status == usIdle || Status == usUpdatesAvailable)
      Check(false);
    break;
  case urDownload:
    if (Status == usUpdatesAvailable)
      Download(false);
    else if (Status == usIdle)
      Check(true);
    break;
  case urInstall:
    if (Status == usReadyToInstall)
    {
      Log(lsNotice, "Installing firmware updates");
      if (StartScript(InstallScript, usInstalling))
        FRequest.store(urNone, std::memory_order_release);
    }
    else if (Status == usUpdatesAvailable)
      Download(true);
    else if (Status == usIdle)
      Check(true);
    break;
  default:
    break;
  }
}

void TRouterUpdates::FillAvailableUpdates()
{
  // The file is read and the text built before the lock is taken, so GetAvailableUpdates does not
  // wait for the disk.
  const std::string Text = ReadResultFile(FEnvironment.DataFile, DataFileLimit);
  std::string Updates;
  if (Text.empty())
    Updates = "No firmware updates available (run \"Check for updates now\" to update)";
  else
  {
    Updates = "Firmware updates for the following modules are available (Module name, New version, Currently "
              "installed version):\r\n";
    // The first line is a heading of the script's own.
    const std::vector<std::string> Lines = SplitTextLines(Text);
    // Starts at 1 to leave out the heading; a file with nothing but a heading gives the
    // introduction alone.
    for (size_t I = 1; I < Lines.size(); ++I)
      Updates += Lines[I] + "\n";
  }
  TLockGuard Guard(FLock);
  FAvailableUpdates = std::move(Updates);
}

void TRouterUpdates::StepResult()
{
  // No script is awaited in the other statuses, so the status file is left alone.
  const TAutoUpdateStatus Status = GetUpdateStatus();
  if (Status != usChecking && Status != usDownloading && Status != usInstalling)
    return;
  // A word counts just for the stage it belongs to. A missing file, a half-written word or
  // "Downloaded" during a check falls through to the time-out test and is read again at the next
  // Step.
  const std::string Result = TrimText(ReadResultFile(FEnvironment.StatusFile, StatusFileLimit));
  if (Status == usChecking && Result == "UpdatesAvailable")
  {
    // The list is filled before the status changes, so whoever sees that updates are available
    // also finds the new list.
    FillAvailableUpdates();
    SetStatus(usUpdatesAvailable);
    Changed(false);
    Log(lsNotice, "A firmware update for this router is available for download");
  }
  else if (Status == usChecking && Result == "NoUpdatesAvailable")
    EndStage(true);
  else if (Status == usChecking && Result == "Error")
  {
    Log(lsError, "An error occured while trying to check for firmware updates");
    EndStage(true);
  }
  else if (Status == usDownloading && Result == "Downloaded")
  {
    Log(lsNotice, "Firmware updates have been downloaded and are ready to be installed");
    // The pending request is left in place here, unlike in EndStage, so an install request goes on
    // to the installation at the next Step.
    SetStatus(usReadyToInstall);
  }
  else if (Status == usDownloading && Result == "Error")
  {
    Log(lsError, "An error occured while trying to download firmware updates");
    EndStage(true);
  }
  else if (Status == usInstalling && Result == "Installed")
  {
    Log(lsNotice, "Firmware updates have been installed. No reboot was needed.");
    EndStage(true);
  }
  else if (Status == usInstalling && Result == "Error")
  {
    Log(lsAlert, "An error occured while trying to install firmware updates - router may go out of service");
    EndStage(true);
  }
  else
  {
    const int32_t Timeout = StageTimeout(Status);
    // With a time-out of 10 s, 9999 ms still waits and 10000 ms ends the stage.
    if (FEnvironment.Clock->Milliseconds() - FStageStarted < int64_t(Timeout) * 1000)
      return;
    Log(lsAlert, std::string(StageName(Status)) + " timed out: " + FStageScript +
                     " reported no result within " + std::to_string(Timeout) +
                     " s, the update status is idle again");
    EndStage(true);
  }
}

void TRouterUpdates::StepCycle(int32_t Hour, int32_t Minute)
{
  const TAutoUpdateMode Mode = GetAutoUpdateMode();
  const TAutoUpdateStatus Status = GetUpdateStatus();
  // Without an active cycle, the one thing to do is to see whether the scheduled minute has come.
  if (!CycleActive())
  {
    if (Mode == umDisabled || Hour != NextCheckHour() || Minute != NextCheckMinute())
      return;
    // Set before anything is started, so that further Steps within the same minute do not start
    // the check again.
    FCycleActive.store(true, std::memory_order_release);
    // Another stage is already running or a download is ready. The cycle stays active and follows
    // that status from the next Step on instead of starting a check of its own.
    if (Status != usIdle && Status != usUpdatesAvailable)
      return;
    Log(lsInformational, "Automatic check for firmware updates started");
    if (StartScript(CheckScript, usChecking))
      Changed(false);
    return;
  }
  auto EndCycle = [this]
  {
    FCycleActive.store(false, std::memory_order_release);
    ScheduleNextCheck();
  };
  // Idle during a cycle means that its stage ended without an update to go on with, by an error or
  // by a time-out. Updates found in a mode that does not download also end the cycle, and both
  // ways set the next check time.
  if (Status == usIdle)
    EndCycle();
  else if (Status == usUpdatesAvailable && (Mode == umDownload || Mode == umInstall))
  {
    FlushWWANImageCache();
    Log(lsInformational, "Automatic download of firmware updates started");
    if (StartScript(FetchScript, usDownloading))
      Changed(false);
  }
  else if (Status == usUpdatesAvailable)
    EndCycle();
  else if (Status == usReadyToInstall && Mode == umInstall &&
           (InstallHour() < 0 || (Hour == InstallHour() && Minute == InstallMinute())))
  {
    // Reached at once when no install time is set, otherwise in the minute that matches it. Until
    // then no branch applies and the cycle stays active, so with "23:30" set, a download finished
    // at 04:00 waits until 23:30.
    const std::string Time = GetAutoInstallTime();
    Log(lsNotice, Time.empty()
                      ? std::string("Automatic installation of firmware updates started, router will "
                                    "restart soon")
                      : "Automatic installation of firmware updates (scheduled for " + Time +
                            ") started, router will restart soon");
    if (StartScript(InstallScript, usInstalling))
      Changed(false);
    FCycleActive.store(false, std::memory_order_release);
  }
}

void TRouterUpdates::Step()
{
  try
  {
    // StepCycle tests the hour and minute for equality, so Step has to run at least once in every
    // minute; a scheduled minute that is missed comes round again a day later.
    const TDateTimeParts Now = DecodeDateTime(ReadWallClock().LocalTime);
    // Manual requests go first, so the cycle sees the status they set and does not start a second
    // script beside theirs.
    StepRequest();
    StepResult();
    StepCycle(Now.Hour, Now.Minute);
  }
  catch (const std::exception& E)
  {
    // The status and request stay as they were when the exception came, and the next Step carries
    // on from them.
    Log(lsCritical, std::string("Internal error in automatic update system: ") + E.what());
  }
}

} // namespace corvalin
