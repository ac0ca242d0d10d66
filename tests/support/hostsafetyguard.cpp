// Linked into every test program: before any test runs, everything through
// which the daemon reaches the machine is cut. The reboot road aborts the
// program unless a test installed fakes. The foundation's own tests run
// harmless real commands (true, echo) to test the runner; from the appliance
// on, every command, kernel tunable, fork and end of the process aborts
// unless a test installed fakes (a fake runner publishes itself over the
// forbidden one for its own life); the command line says DEBUG, so no server of a test turns into a
// background process; and the configuration and log folders point nowhere, so that a test that forgot its own
// folders fails instead of writing the host's /etc.
#include "support/fakehardreboot.h"

#ifdef CORVALIN_TESTS_WITH_APPLIANCE
#include "appliance/commandline.h"
#include "appliance/kerneltunables.h"
#include "appliance/linkcontrol.h"
#include "appliance/processactions.h"
#include "appliance/reboot.h"
#include "foundation/processwide.h"
#include "foundation/programpaths.h"
#include "foundation/systemcommands.h"
#endif

#include <cstdio>
#include <cstdlib>

namespace
{

#ifdef CORVALIN_TESTS_WITH_APPLIANCE
[[noreturn]] void Forbidden(const char* What)
{
  std::fprintf(stderr, "%s reached the host outside a fake\n", What);
  std::abort();
}

// Runs nothing: every command of a test goes through a fake runner.
class TForbiddenRunner : public corvalin::TSystemCommandRunner
{
public:
  int RunShell(const std::string& Command) override { Forbidden(Command.c_str()); }
  int RunArgv(const std::vector<std::string>& Argv) override
  {
    Forbidden(Argv.empty() ? "" : Argv[0].c_str());
  }
  bool RunDetached(const std::string& Command) override { Forbidden(Command.c_str()); }
  void ExecNewProcess(const std::string& Command) override { Forbidden(Command.c_str()); }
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
const corvalin::TPublishGuard<corvalin::TLinkQuery>* GLinkQueryCut =
    new corvalin::TPublishGuard<corvalin::TLinkQuery>(corvalin::ProcessLinkQuery(), &GNoPortsLinkQuery);
// Never ends: the program's whole life.
const corvalin::TPublishGuard<corvalin::TSystemCommandRunner>* GRunnerForbidden =
    new corvalin::TPublishGuard<corvalin::TSystemCommandRunner>(corvalin::ProcessCommandRunner(),
                                                                &GForbiddenRunner);
#endif

const bool GHostGuarded = []
{
  using namespace corvalin;
  test::ForbidRealHardReboot();
#ifdef CORVALIN_TESTS_WITH_APPLIANCE
  SetProcFileWriter([](const std::string& Path, const std::string&) { Forbidden(Path.c_str()); });
  TProcessActions Actions;
  Actions.Fork = []() -> pid_t { Forbidden("fork"); };
  Actions.SetSid = []() -> pid_t { Forbidden("setsid"); };
  Actions.ExitProcess = [](int) { Forbidden("Ending the process"); };
  Actions.Sleep = [](uint32_t) {};
  SetProcessActions(std::move(Actions));
  SetRebootLogCopyPath("/nonexistent-corvalin-tests/root/Corvalin_log");
  SetCommandLine({"corvalin_tests", "-DEBUG"});
  SetProgramPaths(ComputeProgramPaths("/nonexistent-corvalin-tests/bin/corvalind",
                                      "/nonexistent-corvalin-tests/log/", "/nonexistent-corvalin-tests/db/",
                                      "/nonexistent-corvalin-tests/etc/"));
#endif
  return true;
}();

} // namespace
