#include "dynamicrouting/routingdaemoncontrol.h"

#include "config/atomicfilewrite.h"
#include "foundation/datetime.h"
#include "foundation/datetimetext.h"
#include "foundation/log.h"
#include "foundation/systemcommands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace corvalin
{

namespace
{

// The interfaces the daemons speak on; "+" is the filter's wildcard, so
// "eth0.+" is every VLAN interface of the LAN port.
constexpr const char* RoutingInterfaces[] = {"eth0", "eth0.+", "tun0"};

// Removing a rule repeats while one is left, in case an earlier run added
// it more than once; bounded so a filter that answers oddly cannot hold us.
constexpr int MaxRuleCopies = 8;

struct TFirewallRules
{
  bool IPv6 = false;
  std::vector<std::vector<std::string>> Matches;
};

TFirewallRules RulesOf(TRoutingFirewall Which)
{
  switch (Which)
  {
  case rfOSPF:
    return {false, {{"-p", "ospf", "-j", "ACCEPT"}}};
  case rfBGP:
    return {false, {{"-p", "tcp", "--dport", "179", "-j", "ACCEPT"}}};
  case rfOSPF6:
    return {true,
            {{"-p", "ospf", "-j", "ACCEPT"},
             {"-p", "ipv6-icmp", "-m", "icmp6", "--icmpv6-type", "136", "-j", "ACCEPT"},
             {"-p", "ipv6-icmp", "-m", "icmp6", "--icmpv6-type", "135", "-j", "ACCEPT"}}};
  }
  return {};
}

std::vector<std::string> RuleArgs(std::initializer_list<const char*> Head, const char* Interface,
                                  const std::vector<std::string>& Match)
{
  std::vector<std::string> Args(Head.begin(), Head.end());
  Args.push_back("-i");
  Args.push_back(Interface);
  Args.insert(Args.end(), Match.begin(), Match.end());
  return Args;
}

bool RunFilter(bool IPv6, const std::vector<std::string>& Args, bool Quiet)
{
  return IPv6 ? RunIp6tablesArgv(Args, Quiet) : RunIptablesArgv(Args, Quiet);
}

} // namespace

TRoutingDaemonControl::TRoutingDaemonControl(TRoutingDaemonPaths Paths) : FPaths(std::move(Paths)) {}

bool TRoutingDaemonControl::WriteFile(const std::string& Name, const std::string& Text)
{
  const std::string Path = FilePath(Name);
  if (::mkdir(FPaths.Directory.c_str(), 0755) != 0 && errno != EEXIST)
  {
    LogFmt(lsError, "[Dynamic Routing] Could not create ", FPaths.Directory, ": ", std::strerror(errno));
    return false;
  }
  std::string Error;
  if (!WriteFileAtomically(Path, Path + ".new", Text, Error))
  {
    LogFmt(lsError, "[Dynamic Routing] Could not write ", Path, ": ", Error);
    return false;
  }
  return true;
}

bool TRoutingDaemonControl::RunInitScript(const char* Action, const std::string& Daemon)
{
  std::vector<std::string> Argv{FPaths.InitScript, Action};
  if (!Daemon.empty())
    Argv.push_back(Daemon);
  return RunProgramOk(Argv);
}

void TRoutingDaemonControl::OpenFirewall(TRoutingFirewall Which)
{
  const TFirewallRules Rules = RulesOf(Which);
  for (const char* Interface : RoutingInterfaces)
    for (const auto& Match : Rules.Matches)
      if (!RunFilter(Rules.IPv6, RuleArgs({"-C", "INPUT"}, Interface, Match), true))
        RunFilter(Rules.IPv6, RuleArgs({"-I", "INPUT", "1"}, Interface, Match), false);
}

void TRoutingDaemonControl::CloseFirewall(TRoutingFirewall Which)
{
  const TFirewallRules Rules = RulesOf(Which);
  for (const char* Interface : RoutingInterfaces)
    for (const auto& Match : Rules.Matches)
      DeleteFilterRuleCopies(Rules.IPv6, RuleArgs({"-D", "INPUT"}, Interface, Match), MaxRuleCopies);
}

std::string TRoutingDaemonControl::DateText() const
{
  if (FDateText)
    return FDateText();
  TDateTime Now = 0;
  int32_t Offset = 0;
  NowWithUTCOffset(Now, Offset);
  return DateTimeToSQLStr(Now);
}

} // namespace corvalin
