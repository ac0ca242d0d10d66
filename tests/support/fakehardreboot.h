// Test stand-ins for the actions of HardReboot: nothing reaches the kernel.
#pragma once

#include "foundation/hardreboot.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace corvalin::test {

// Records every action while it lives and restores the previous ones after.
class TFakeHardReboot
{
public:
  TFakeHardReboot()
  {
    THardRebootActions Fake;
    Fake.Sync = [this] { Record(FSyncs); };
    Fake.Sleep = [this](uint32_t Ms) {
      std::lock_guard G(FMutex);
      FSleeps.push_back(Ms);
    };
    Fake.RebootSystemCall = [this] { Record(FRebootCalls); };
    Fake.ExitProcess = [this](int Code) {
      std::lock_guard G(FMutex);
      FExitCodes.push_back(Code);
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

private:
  void Record(int& Counter)
  {
    std::lock_guard G(FMutex);
    ++Counter;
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
  THardRebootActions FPrevious;
};

// For a test program's start-up: a HardReboot outside a TFakeHardReboot
// stops the program instead of reaching the machine.
inline void ForbidRealHardReboot()
{
  THardRebootActions Forbidden;
  Forbidden.Sync = [] {};
  Forbidden.Sleep = [](uint32_t) {};
  Forbidden.RebootSystemCall = [] {
    std::fputs("HardReboot reached the reboot system call outside a fake\n", stderr);
    std::abort();
  };
  Forbidden.ExitProcess = [](int) {
    std::fputs("HardReboot tried to end the test program outside a fake\n", stderr);
    std::abort();
  };
  SetHardRebootActions(std::move(Forbidden));
}

} // namespace corvalin::test
