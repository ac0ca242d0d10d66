// A command runner that starts a few harmless programs on real
// pseudo-terminals: what the code under test asks to start on a terminal is
// recorded, and only a program on the allowed list runs (a stand-in in its
// place when one is given); anything else fails to start with EPERM. Every
// other command is recorded and never run, as by TFakeCommandRunner.
#pragma once

#include "tests/support/fakecommandrunner.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvalin::test
{

class TTerminalProgramsRunner : public TFakeCommandRunner
{
public:
  explicit TTerminalProgramsRunner(std::set<std::string> Allowed = {"printf", "seq", "sleep", "cat", "sh",
                                                                    "test"})
      : FAllowed(std::move(Allowed))
  {
  }

  bool StartOnTerminal(const std::vector<std::string>& Argv, TTerminalProcess& Process) override
  {
    std::vector<std::string> Run;
    {
      std::lock_guard G(FMutex);
      FStarted.push_back(Argv);
      Run = FStandIn.empty() ? Argv : FStandIn;
    }
    if (Run.empty() || FAllowed.count(Run[0]) == 0)
    {
      errno = EPERM;
      return false;
    }
    return TSystemCommandRunner::StartOnTerminal(Run, Process);
  }

  // What runs in place of every program asked for (which is still recorded).
  void SetStandIn(std::vector<std::string> StandIn)
  {
    std::lock_guard G(FMutex);
    FStandIn = std::move(StandIn);
  }
  void Allow(const std::string& Program) { FAllowed.insert(Program); }
  // The programs asked for, in order.
  std::vector<std::vector<std::string>> Started() const
  {
    std::lock_guard G(FMutex);
    return FStarted;
  }

private:
  mutable std::mutex FMutex;
  std::set<std::string> FAllowed;
  std::vector<std::string> FStandIn;
  std::vector<std::vector<std::string>> FStarted;
};

} // namespace corvalin::test
