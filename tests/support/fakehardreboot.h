// Test stand-ins for the host actions of HardReboot, and the actions that
// forbid every road to the host: nothing reaches the kernel.
#pragma once

#include "foundation/hardreboot.h"
#include "foundation/hostactions.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace corvalin::test
{

// The keys go to whatever trigger is open, fakes or not: with the kernel's
// own open, the first key would reboot the machine. Called first thing by
// every fake road.
inline void AbortWhenTheKernelTriggerIsOpen()
{
  std::error_code Error;
  for (std::filesystem::directory_iterator It("/proc/self/fd", Error), End; !Error && It != End;
       It.increment(Error))
  {
    std::error_code LinkError;
    if (std::filesystem::read_symlink(It->path(), LinkError) == SysRqTriggerPath)
    {
      std::fputs("HardReboot reached with the kernel's own trigger open\n", stderr);
      std::abort();
    }
  }
}

// Records every action of the reboot road while it lives (published over the
// actions before it, which keep every other road).
class TFakeHardReboot : public TForwardingHostActions
{
public:
  TFakeHardReboot() { FPublished.Publish(ProcessHostActions(), this); }
  TFakeHardReboot(const TFakeHardReboot&) = delete;
  TFakeHardReboot& operator=(const TFakeHardReboot&) = delete;

  void Sync() override
  {
    AbortWhenTheKernelTriggerIsOpen();
    Record(FSyncs, "sync");
  }
  void RebootPause(uint32_t Ms) override
  {
    std::lock_guard G(FMutex);
    FSleeps.push_back(Ms);
    Trace("sleep " + std::to_string(Ms));
  }
  void RebootSystemCall() override { Record(FRebootCalls, "reboot"); }
  void RebootExit(int Code) override
  {
    std::lock_guard G(FMutex);
    FExitCodes.push_back(Code);
    Trace("exit " + std::to_string(Code));
  }

  int Syncs() const { return Read(FSyncs); }
  int RebootCalls() const { return Read(FRebootCalls); }
  std::vector<uint32_t> Sleeps() const
  {
    std::lock_guard G(FMutex);
    return FSleeps;
  }
  std::vector<int> ExitCodes() const
  {
    std::lock_guard G(FMutex);
    return FExitCodes;
  }
  // Every action in order, each followed by what Probe answered at that
  // moment (such as the keys written so far): "sleep 5000 [s]".
  void SetProbe(std::function<std::string()> Probe)
  {
    std::lock_guard G(FMutex);
    FProbe = std::move(Probe);
  }
  std::vector<std::string> Trail() const
  {
    std::lock_guard G(FMutex);
    return FTrail;
  }

private:
  void Record(int& Counter, const char* Action)
  {
    std::lock_guard G(FMutex);
    ++Counter;
    Trace(Action);
  }
  // FMutex held.
  void Trace(std::string Action)
  {
    if (FProbe)
      Action += " [" + FProbe() + "]";
    FTrail.push_back(std::move(Action));
  }
  int Read(const int& Counter) const
  {
    std::lock_guard G(FMutex);
    return Counter;
  }

  mutable std::mutex FMutex;
  int FSyncs = 0;
  int FRebootCalls = 0;
  std::vector<uint32_t> FSleeps;
  std::vector<int> FExitCodes;
  std::vector<std::string> FTrail;
  std::function<std::string()> FProbe;
  TPublishGuard<THostActions> FPublished;
};

// Stops the test program: What was about to reach the host.
[[noreturn]] inline void ForbiddenHostAction(const char* What)
{
  std::fprintf(stderr, "%s reached the host outside a fake\n", What);
  std::abort();
}

// For a test program's start-up: every host action outside a fake stops the
// program instead of reaching the machine (the pauses pass at once).
class TForbiddenHostActions : public THostActions
{
public:
  void Sync() override { AbortWhenTheKernelTriggerIsOpen(); }
  void RebootPause(uint32_t) override {}
  void RebootSystemCall() override { ForbiddenHostAction("HardReboot reached the reboot system call"); }
  void RebootExit(int) override { ForbiddenHostAction("HardReboot tried to end the test program"); }
  pid_t Fork() override { ForbiddenHostAction("fork"); }
  pid_t SetSid() override { ForbiddenHostAction("setsid"); }
  void Sleep(uint32_t) override {}
  void ExitProcess(int) override { ForbiddenHostAction("Ending the process"); }
  void WriteProcFile(const std::string& Path, const std::string&) override
  {
    ForbiddenHostAction(Path.c_str());
  }
  int OpenWatchdog() override { ForbiddenHostAction("/dev/watchdog"); }
};

} // namespace corvalin::test
