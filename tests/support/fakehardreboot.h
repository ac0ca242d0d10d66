// Test stand-ins for the actions of HardReboot: nothing reaches the kernel.
#pragma once

#include "foundation/hardreboot.h"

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

// Records every action while it lives and restores the previous ones after.
class TFakeHardReboot
{
public:
  TFakeHardReboot()
  {
    THardRebootActions Fake;
    Fake.Sync = [this]
    {
      AbortWhenTheKernelTriggerIsOpen();
      Record(FSyncs, "sync");
    };
    Fake.Sleep = [this](uint32_t Ms)
    {
      std::lock_guard G(FMutex);
      FSleeps.push_back(Ms);
      Trace("sleep " + std::to_string(Ms));
    };
    Fake.RebootSystemCall = [this] { Record(FRebootCalls, "reboot"); };
    Fake.ExitProcess = [this](int Code)
    {
      std::lock_guard G(FMutex);
      FExitCodes.push_back(Code);
      Trace("exit " + std::to_string(Code));
    };
    FPrevious = SetHardRebootActions(std::move(Fake));
  }
  ~TFakeHardReboot() { SetHardRebootActions(std::move(FPrevious)); }
  TFakeHardReboot(const TFakeHardReboot&) = delete;
  TFakeHardReboot& operator=(const TFakeHardReboot&) = delete;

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
  THardRebootActions FPrevious;
};

// For a test program's start-up: a HardReboot outside a TFakeHardReboot
// stops the program instead of reaching the machine.
inline void ForbidRealHardReboot()
{
  THardRebootActions Forbidden;
  Forbidden.Sync = [] { AbortWhenTheKernelTriggerIsOpen(); };
  Forbidden.Sleep = [](uint32_t) {};
  Forbidden.RebootSystemCall = []
  {
    std::fputs("HardReboot reached the reboot system call outside a fake\n", stderr);
    std::abort();
  };
  Forbidden.ExitProcess = [](int)
  {
    std::fputs("HardReboot tried to end the test program outside a fake\n", stderr);
    std::abort();
  };
  SetHardRebootActions(std::move(Forbidden));
}

} // namespace corvalin::test
