// The firmware update driver: the configuration object "firmwareupdates" that
// lets the administrator check for, download and install firmware updates,
// by hand or on a schedule. The work itself is done by the platform's scripts
// check-update, fetch-update and install-update; the driver starts them,
// reads the one-word result each leaves in the status file, keeps the status
// the user interfaces show and runs the automatic cycle at a time of day.
//
// Statuses and what moves them (Step runs once a second):
//   usIdle, usUpdatesAvailable -> usChecking      a check request (or a download
//                                                 or install request from usIdle),
//                                                 or the automatic cycle
//   usChecking -> usUpdatesAvailable              "UpdatesAvailable"
//   usChecking -> usIdle                          "NoUpdatesAvailable", "Error"
//   usUpdatesAvailable -> usDownloading           a download or install request,
//                                                 or the cycle under umDownload/umInstall
//   usDownloading -> usReadyToInstall             "Downloaded"
//   usDownloading -> usIdle                       "Error"
//   usReadyToInstall -> usInstalling              an install request, or the cycle
//                                                 under umInstall at the install time
//   usIdle, usUpdatesAvailable -> usReadyToInstall  BeginManualUpdate
//   usInstalling -> usIdle                        "Installed", "Error"
//   usChecking, usDownloading, usInstalling -> usIdle  the stage's time-out
//                                                 (Alert) when its script leaves
//                                                 no result
// Every script is started detached, after the status file (and for a check the
// data file) of an earlier run is removed, so only its own result is read. A
// restart begins at usIdle with no request pending: the status is stored for
// the user interfaces but never read back.
//
// Requests and statuses are single atomic bytes written by the user interface
// threads (setters) and the worker step; the texts take the object's lock.
#pragma once

#include "config/configtypes.h"
#include "config/configurableobject.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/monotonicclock.h"
#include "foundation/randomgenerator.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace corvalin
{

CORVALIN_ENUM(TAutoUpdateMode, umDisabled, umCheck, umDownload, umInstall);
CORVALIN_ENUM(TAutoUpdateStatus, usIdle, usChecking, usUpdatesAvailable, usDownloading, usReadyToInstall,
              usInstalling);

enum TUpdateRequest : uint8_t
{
  urNone = 0,
  urCheck = 1,
  urDownload = 2,
  urInstall = 3,
};

// Where the driver meets the platform; tests put their own folders, clock and
// random source here.
struct TUpdateDriverEnvironment
{
  // The scripts are this folder + "/" + their name (the platform's path keeps
  // the double slash: "/usr/local/bin//check-update").
  std::string ScriptFolder = "/usr/local/bin/";
  std::string StatusFile = "/tmp/update.status";
  std::string DataFile = "/tmp/update.data";
  // Measures the stages' time-outs.
  const TClockSource* Clock = &TClockSource::Real();
  // Spreads the automatic checks over a few minutes.
  const TRandomSource* Random = &TRandomSource::Real();
};

class TRouterUpdates : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // Longest a status file is read; a result is one word.
  static constexpr int64_t StatusFileLimit = 4096;
  static constexpr int64_t DataFileLimit = 65536;
  static constexpr int32_t DefaultCheckTimeout = 900;
  static constexpr int32_t DefaultDownloadTimeout = 14400;
  static constexpr int32_t DefaultInstallTimeout = 3600;

  // Schedules the first automatic check.
  explicit TRouterUpdates(TUpdateDriverEnvironment Environment = {});

  TAutoUpdateMode GetAutoUpdateMode() const { return FAutoUpdateMode.load(std::memory_order_relaxed); }
  void SetAutoUpdateMode(TAutoUpdateMode Mode);
  std::string GetAutoInstallTime() const;
  // "HH:MM" (00:00 to 23:59) or empty; any other text is ignored.
  void SetAutoInstallTime(const std::string& Text);
  TAutoUpdateStatus GetUpdateStatus() const { return FStatus.load(std::memory_order_acquire); }
  std::string GetAvailableUpdates() const;
  // The request functions always read false; writing false does nothing.
  bool GetCheckForUpdates() const { return false; }
  void SetCheckForUpdates(bool Value);
  bool GetDownloadUpdates() const { return false; }
  void SetDownloadUpdates(bool Value);
  bool GetInstallUpdates() const { return false; }
  void SetInstallUpdates(bool Value);
  // Seconds a script may run without leaving its result.
  int32_t GetCheckTimeout() const { return FCheckTimeout.load(std::memory_order_relaxed); }
  void SetCheckTimeout(int32_t Seconds);
  int32_t GetDownloadTimeout() const { return FDownloadTimeout.load(std::memory_order_relaxed); }
  void SetDownloadTimeout(int32_t Seconds);
  int32_t GetInstallTimeout() const { return FInstallTimeout.load(std::memory_order_relaxed); }
  void SetInstallTimeout(int32_t Seconds);

  // Called by the manual firmware upload tools before they install a package
  // of their own: true (status usReadyToInstall) when the driver is idle or
  // only knows of available updates, else false with nothing changed.
  bool BeginManualUpdate();
  // The status file's one word, trimmed; empty when it cannot be read.
  std::string ReadStatusResult() const;
  const TUpdateDriverEnvironment& Environment() const { return FEnvironment; }
  // The worker step, once a second: the pending request, the script's
  // result, the automatic cycle. Never throws.
  void Step();
  // The next automatic check: six hours and 0 to 4 minutes from now.
  void ScheduleNextCheck();

  TUpdateRequest PendingRequest() const { return FRequest.load(std::memory_order_acquire); }
  bool CycleActive() const { return FCycleActive.load(std::memory_order_acquire); }
  int32_t NextCheckHour() const { return FNextCheckHour.load(std::memory_order_relaxed); }
  int32_t NextCheckMinute() const { return FNextCheckMinute.load(std::memory_order_relaxed); }
  int32_t InstallHour() const { return FInstallHour.load(std::memory_order_relaxed); }
  int32_t InstallMinute() const { return FInstallMinute.load(std::memory_order_relaxed); }

private:
  void Request(TUpdateRequest Request, const char* Line, bool AllowedWhileReady);
  void StepRequest();
  void StepResult();
  void StepCycle(int32_t Hour, int32_t Minute);
  // Clears the earlier results and starts Script detached; Stage becomes the
  // status. False (nothing started) when an earlier result cannot be removed.
  bool StartScript(const char* Script, TAutoUpdateStatus Stage);
  void SetStatus(TAutoUpdateStatus Status) { FStatus.store(Status, std::memory_order_release); }
  void EndStage(bool Notify);
  void FillAvailableUpdates();
  int32_t StageTimeout(TAutoUpdateStatus Stage) const;
  // Takes Seconds when within the allowed range; a change is announced.
  void StoreTimeout(std::atomic<int32_t>& Timeout, int32_t Seconds);

  TUpdateDriverEnvironment FEnvironment;
  mutable TFixedCriticalSection FLock{this};
  std::string FAutoInstallTime;
  std::string FAvailableUpdates;
  std::atomic<TAutoUpdateMode> FAutoUpdateMode{umCheck};
  std::atomic<TAutoUpdateStatus> FStatus{usIdle};
  std::atomic<TUpdateRequest> FRequest{urNone};
  std::atomic<bool> FCycleActive{false};
  std::atomic<int32_t> FInstallHour{-1};
  std::atomic<int32_t> FInstallMinute{-1};
  std::atomic<int32_t> FNextCheckHour{0};
  std::atomic<int32_t> FNextCheckMinute{0};
  std::atomic<int32_t> FCheckTimeout{DefaultCheckTimeout};
  std::atomic<int32_t> FDownloadTimeout{DefaultDownloadTimeout};
  std::atomic<int32_t> FInstallTimeout{DefaultInstallTimeout};
  // When the running stage's script was started (the clock's milliseconds);
  // the worker step alone reads and writes it.
  int64_t FStageStarted = 0;
  std::string FStageScript;
};

} // namespace corvalin
