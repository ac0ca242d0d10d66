// Before any test runs, everything through which the daemon reaches the
// machine is cut: the reboot road, the kernel tunables, forking and ending
// the process abort the program unless a test installed fakes. The command
// line says DEBUG, so no server of a test turns into a background process,
// and the configuration and log folders point nowhere, so that a test that
// forgot its own folders fails instead of writing the host's /etc.
#include "appliance/commandline.h"
#include "appliance/kerneltunables.h"
#include "appliance/processactions.h"
#include "appliance/reboot.h"
#include "foundation/programpaths.h"
#include "foundation/systemcommands.h"
#include "support/fakehardreboot.h"

#include <cstdio>
#include <cstdlib>

namespace
{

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

const bool GHostGuarded = []
{
  using namespace corvalin;
  test::ForbidRealHardReboot();
  SetProcFileWriter([](const std::string& Path, const std::string&) { Forbidden(Path.c_str()); });
  TProcessActions Actions;
  Actions.Fork = []() -> pid_t { Forbidden("fork"); };
  Actions.SetSid = []() -> pid_t { Forbidden("setsid"); };
  Actions.ExitProcess = [](int) { Forbidden("Ending the process"); };
  Actions.Sleep = [](uint32_t) {};
  SetProcessActions(std::move(Actions));
  SetSystemCommandRunner(&GForbiddenRunner);
  SetRebootLogCopyPath("/nonexistent-corvalin-tests/root/Corvalin_log");
  SetCommandLine({"appliance_tests", "-DEBUG"});
  SetProgramPaths(ComputeProgramPaths("/nonexistent-corvalin-tests/bin/corvalind",
                                      "/nonexistent-corvalin-tests/log/", "/nonexistent-corvalin-tests/db/",
                                      "/nonexistent-corvalin-tests/etc/"));
  return true;
}();

} // namespace
