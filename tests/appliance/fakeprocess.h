// Process actions for the tests: forks answer as the test says, and ending
// the process is recorded and, unless told otherwise, thrown as
// TProcessEnded so that the code after it does not run.
#pragma once

#include "appliance/processactions.h"
#include "foundation/hostactions.h"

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

// Published over the actions before it for its life; the reboot road and
// the kernel tunables stay theirs.
class TFakeProcess : public TForwardingHostActions
{
public:
  // ThrowOnExit false: an ending is only recorded (for ends on other threads).
  explicit TFakeProcess(bool ThrowOnExit = true) : FThrowOnExit(ThrowOnExit)
  {
    FPublished.Publish(ProcessHostActions(), this);
  }
  TFakeProcess(const TFakeProcess&) = delete;
  TFakeProcess& operator=(const TFakeProcess&) = delete;

  pid_t Fork() override
  {
    std::lock_guard G(FMutex);
    ++FForks;
    if (FForkResults.empty())
      return pid_t(-1);
    const pid_t Result = FForkResults.front();
    FForkResults.erase(FForkResults.begin());
    return Result;
  }
  pid_t SetSid() override
  {
    std::lock_guard G(FMutex);
    ++FSetSids;
    return pid_t(1);
  }
  void ExitProcess(int Code) override
  {
    {
      std::lock_guard G(FMutex);
      FExitCodes.push_back(Code);
    }
    if (FThrowOnExit)
      throw TProcessEnded(Code);
  }
  void Sleep(uint32_t Ms) override
  {
    std::lock_guard G(FMutex);
    FSleeps.push_back(Ms);
  }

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

  const bool FThrowOnExit;
  mutable std::mutex FMutex;
  std::vector<pid_t> FForkResults;
  int FForks = 0;
  int FSetSids = 0;
  std::vector<int> FExitCodes;
  std::vector<uint32_t> FSleeps;
  TPublishGuard<THostActions> FPublished;
};

} // namespace corvalin::test
