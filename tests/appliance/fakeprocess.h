// Process actions for the tests: forks answer as the test says, and ending
// the process is recorded and, unless told otherwise, thrown as
// TProcessEnded so that the code after it does not run.
#pragma once

#include "appliance/processactions.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvalin::test
{

struct TProcessEnded : std::runtime_error
{
  explicit TProcessEnded(int Code)
      : std::runtime_error("process ended with " + std::to_string(Code)), Code(Code)
  {
  }
  int Code;
};

class TFakeProcess
{
public:
  // ThrowOnExit false: an ending is only recorded (for ends on other threads).
  explicit TFakeProcess(bool ThrowOnExit = true)
  {
    TProcessActions Fake;
    Fake.Fork = [this]
    {
      std::lock_guard G(FMutex);
      ++FForks;
      if (FForkResults.empty())
        return pid_t(-1);
      const pid_t Result = FForkResults.front();
      FForkResults.erase(FForkResults.begin());
      return Result;
    };
    Fake.SetSid = [this]
    {
      std::lock_guard G(FMutex);
      ++FSetSids;
      return pid_t(1);
    };
    Fake.ExitProcess = [this, ThrowOnExit](int Code)
    {
      {
        std::lock_guard G(FMutex);
        FExitCodes.push_back(Code);
      }
      if (ThrowOnExit)
        throw TProcessEnded(Code);
    };
    Fake.Sleep = [this](uint32_t Ms)
    {
      std::lock_guard G(FMutex);
      FSleeps.push_back(Ms);
    };
    FPrevious = SetProcessActions(std::move(Fake));
  }
  ~TFakeProcess() { SetProcessActions(std::move(FPrevious)); }
  TFakeProcess(const TFakeProcess&) = delete;
  TFakeProcess& operator=(const TFakeProcess&) = delete;

  void SetForkResults(std::vector<pid_t> Results)
  {
    std::lock_guard G(FMutex);
    FForkResults = std::move(Results);
  }
  int Forks() const { return Locked(FForks); }
  int SetSids() const { return Locked(FSetSids); }
  std::vector<int> ExitCodes() const { return Locked(FExitCodes); }
  std::vector<uint32_t> Sleeps() const { return Locked(FSleeps); }

private:
  template <class T>
  T Locked(const T& Value) const
  {
    std::lock_guard G(FMutex);
    return Value;
  }

  mutable std::mutex FMutex;
  std::vector<pid_t> FForkResults;
  int FForks = 0;
  int FSetSids = 0;
  std::vector<int> FExitCodes;
  std::vector<uint32_t> FSleeps;
  TProcessActions FPrevious;
};

} // namespace corvalin::test
