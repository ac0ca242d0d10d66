// Linked into every test program: before any test runs, everything through
// which the daemon reaches the machine is cut. The host actions (reboot road,
// forks, ends of the process, kernel tunables) abort the program unless a
// test published fakes over them. The foundation's own tests run harmless
// real commands (true, echo) to test the runner; from the appliance on, every
// command aborts unless a test installed fakes (a fake runner publishes itself over the
// forbidden one for its own life); the command line says DEBUG, so no server of a test turns into a
// background process; and the configuration and log folders point nowhere, so that a test that forgot its own
// folders fails instead of writing the host's /etc.
#include "tests/support/fakehardreboot.h"

#ifdef CORVALIN_TESTS_WITH_APPLIANCE
#include "appliance/commandline.h"
#include "appliance/linkcontrol.h"
#include "appliance/reboot.h"
#include "foundation/processwide.h"
#include "foundation/programpaths.h"
#include "foundation/systemcommands.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

namespace
{

// A guard for the program's whole life: built in static storage and never
// destroyed, so no later static destructor can find the real object back and
// the leak checker sees no lost allocation.
template <typename T>
class TForever
{
public:
  template <typename... A>
  explicit TForever(A&&... Arguments)
  {
    new (FStorage) T(std::forward<A>(Arguments)...);
  }

private:
  alignas(T) unsigned char FStorage[sizeof(T)];
};

#ifdef CORVALIN_TESTS_WITH_APPLIANCE
using corvalin::test::ForbiddenHostAction;

// Runs nothing: every command of a test goes through a fake runner.
class TForbiddenRunner : public corvalin::TSystemCommandRunner
{
public:
  int RunShell(const std::string& Command) override { ForbiddenHostAction(Command.c_str()); }
  int RunArgv(const std::vector<std::string>& Argv) override
  {
    ForbiddenHostAction(Argv.empty() ? "" : Argv[0].c_str());
  }
  bool RunDetached(const std::string& Command) override { ForbiddenHostAction(Command.c_str()); }
  void ExecNewProcess(const std::string& Command) override { ForbiddenHostAction(Command.c_str()); }
  bool StartOnTerminal(const std::vector<std::string>& Argv, corvalin::TTerminalProcess&) override
  {
    ForbiddenHostAction(Argv.empty() ? "" : Argv[0].c_str());
  }
};
TForbiddenRunner GForbiddenRunner;

// Knows no port: a link control thread started by a test watches nothing of
// the host's.
class TNoPortsLinkQuery : public corvalin::TLinkQuery
{
public:
  bool QueryLink(const std::string&, bool&) override { return false; }
  bool QueryLinkSettings(const std::string&, uint32_t&, uint8_t&) override { return false; }
  std::string IndexToName(int32_t) override { return {}; }
};
TNoPortsLinkQuery GNoPortsLinkQuery;
TForever<corvalin::TPublishGuard<corvalin::TLinkQuery>> GLinkQueryCut(corvalin::ProcessLinkQuery(),
                                                                      &GNoPortsLinkQuery);
// Never ends: the program's whole life.
TForever<corvalin::TPublishGuard<corvalin::TSystemCommandRunner>>
    GRunnerForbidden(corvalin::ProcessCommandRunner(), &GForbiddenRunner);
#endif

// The reboot road, forks, ends of the process and kernel tunables: never
// ends, like the runner's guard.
corvalin::test::TForbiddenHostActions GForbiddenHostActions;
TForever<corvalin::TPublishGuard<corvalin::THostActions>>
    GHostActionsForbidden(corvalin::ProcessHostActions(), &GForbiddenHostActions);

const bool GHostGuarded = []
{
  using namespace corvalin;
#ifdef CORVALIN_TESTS_WITH_APPLIANCE
  SetRebootLogCopyPath("/nonexistent-corvalin-tests/root/Corvalin_log");
  SetCommandLine({"corvalin_tests", "-DEBUG"});
  SetProgramPaths(ComputeProgramPaths("/nonexistent-corvalin-tests/bin/corvalind",
                                      "/nonexistent-corvalin-tests/log/", "/nonexistent-corvalin-tests/db/",
                                      "/nonexistent-corvalin-tests/etc/"));
#endif
  return true;
}();

} // namespace
