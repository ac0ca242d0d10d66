// A command runner that runs nothing: it records what would have run and
// answers with a chosen wait status, so code that changes routes, links or
// packet filters can be tested without touching the host.
#pragma once

#include "foundation/systemcommands.h"

#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace corvalin::test
{

class TFakeCommandRunner : public TSystemCommandRunner
{
public:
  TFakeCommandRunner() : FPublished(ProcessCommandRunner(), this) {}
  TFakeCommandRunner(const TFakeCommandRunner&) = delete;
  TFakeCommandRunner& operator=(const TFakeCommandRunner&) = delete;

  // The wait status of an exit with Code; -1 makes every command fail to start.
  static int ExitStatus(int Code) { return W_EXITCODE(Code, 0); }
  void SetStatus(int Status)
  {
    std::lock_guard G(FMutex);
    FStatus = Status;
  }

  int RunShell(const std::string& Command) override
  {
    std::lock_guard G(FMutex);
    FShellCommands.push_back(Command);
    return Answer();
  }
  int RunArgv(const std::vector<std::string>& Argv) override
  {
    std::lock_guard G(FMutex);
    FArgvCommands.push_back(Argv);
    return Answer();
  }
  // Recorded with the other argv commands; the output is the one set.
  int RunArgvForOutput(const std::vector<std::string>& Argv, std::string& Output) override
  {
    std::lock_guard G(FMutex);
    FArgvCommands.push_back(Argv);
    Output = FOutput;
    return Answer();
  }
  void SetOutput(std::string Output)
  {
    std::lock_guard G(FMutex);
    FOutput = std::move(Output);
  }
  bool RunDetached(const std::string& Command) override
  {
    std::lock_guard G(FMutex);
    FDetachedCommands.push_back(Command);
    return Answer() != -1;
  }
  void ExecNewProcess(const std::string& Command) override
  {
    std::lock_guard G(FMutex);
    FExecCommands.push_back(Command);
  }
  // Records the program and starts nothing: no terminal, no child.
  bool StartOnTerminal(const std::vector<std::string>& Argv, TTerminalProcess&) override
  {
    std::lock_guard G(FMutex);
    FTerminalCommands.push_back(Argv);
    errno = ENOENT;
    return false;
  }

  void ClearCommands()
  {
    std::lock_guard G(FMutex);
    FShellCommands.clear();
    FArgvCommands.clear();
  }
  std::vector<std::string> ShellCommands() const { return Locked(FShellCommands); }
  std::vector<std::vector<std::string>> ArgvCommands() const { return Locked(FArgvCommands); }
  std::vector<std::string> DetachedCommands() const { return Locked(FDetachedCommands); }
  std::vector<std::string> ExecCommands() const { return Locked(FExecCommands); }
  std::vector<std::vector<std::string>> TerminalCommands() const { return Locked(FTerminalCommands); }

private:
  int Answer()
  {
    if (FStatus == -1)
      errno = EAGAIN;
    return FStatus;
  }
  template <class T>
  T Locked(const T& Value) const
  {
    std::lock_guard G(FMutex);
    return Value;
  }

  mutable std::mutex FMutex;
  int FStatus = 0;
  std::string FOutput;
  std::vector<std::string> FShellCommands;
  std::vector<std::vector<std::string>> FArgvCommands;
  std::vector<std::string> FDetachedCommands;
  std::vector<std::string> FExecCommands;
  std::vector<std::vector<std::string>> FTerminalCommands;
  TPublishGuard<TSystemCommandRunner> FPublished;
};

} // namespace corvalin::test
