// A command runner for the routing daemon tests: records every program run
// (its arguments joined by blanks, the tools' paths cut to their names) and
// keeps the filter rules the way iptables would, so "-C" answers whether the
// rule is there, "-I" adds it and "-D" removes one copy or fails. Commands
// listed with FailWith exit with 1. Built on the shared fake (whose own
// record of shell and argv commands stays empty here), so its detached and
// process-replacing commands are caught as well and nothing reaches the host.
#pragma once

#include "tests/support/fakecommandrunner.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvalin::test
{

class TQuaggaRecordingRunner : public TFakeCommandRunner
{
public:
  int RunShell(const std::string& Command) override
  {
    std::lock_guard G(FMutex);
    FCommands.push_back("sh " + Command);
    return 0;
  }
  int RunArgv(const std::vector<std::string>& Argv) override
  {
    std::lock_guard G(FMutex);
    std::string Line;
    for (const std::string& Arg : Argv)
    {
      const std::string Shown = (&Arg == &Argv.front()) ? Arg.substr(Arg.rfind('/') + 1) : Arg;
      Line += (Line.empty() ? "" : " ") + Shown;
    }
    FCommands.push_back(Line);
    if (FFailing.count(Line) != 0)
      return ExitStatus(1);
    const std::string Tool = Argv.front().substr(Argv.front().rfind('/') + 1);
    if ((Tool == "iptables" || Tool == "ip6tables") && Argv.size() >= 3)
      return Filter(Tool, Argv) ? 0 : ExitStatus(1);
    return 0;
  }

  void FailWith(const std::string& Command)
  {
    std::lock_guard G(FMutex);
    FFailing.insert(Command);
  }
  std::vector<std::string> Commands() const
  {
    std::lock_guard G(FMutex);
    return FCommands;
  }
  // The commands other than the rule checks, the way a reader follows them.
  std::vector<std::string> Actions() const
  {
    std::vector<std::string> Out;
    for (const std::string& Line : Commands())
      if (Line.find(" -C INPUT ") == std::string::npos)
        Out.push_back(Line);
    return Out;
  }
  void ClearCommands()
  {
    std::lock_guard G(FMutex);
    FCommands.clear();
  }
  // The rules in place as "tool rule", in insertion order.
  std::vector<std::string> Rules() const
  {
    std::lock_guard G(FMutex);
    return FRules;
  }

private:
  bool Filter(const std::string& Tool, const std::vector<std::string>& Argv)
  {
    const std::string& Verb = Argv[1];
    // The rule: after "INPUT" and, for -I, its position.
    size_t First = Verb == "-I" ? 4 : 3;
    std::string Rule = Tool;
    for (size_t I = First; I < Argv.size(); ++I)
      Rule += " " + Argv[I];
    const auto Found = std::find(FRules.begin(), FRules.end(), Rule);
    if (Verb == "-C")
      return Found != FRules.end();
    if (Verb == "-I")
    {
      FRules.insert(FRules.begin(), Rule);
      return true;
    }
    if (Verb == "-D")
    {
      if (Found == FRules.end())
        return false;
      FRules.erase(Found);
      return true;
    }
    return true;
  }

  mutable std::mutex FMutex;
  std::vector<std::string> FCommands;
  std::vector<std::string> FRules;
  std::set<std::string> FFailing;
};

} // namespace corvalin::test
