// Before any routing core test runs, commands (iptables, ip) cannot reach the
// host: a test that forgot its fake runner aborts instead.
#include "foundation/systemcommands.h"

#include <cstdio>
#include <cstdlib>

namespace
{

class TForbiddenRunner : public corvalin::TSystemCommandRunner
{
public:
  int RunShell(const std::string& Command) override { Forbidden(Command); }
  int RunArgv(const std::vector<std::string>& Argv) override { Forbidden(Argv.empty() ? "" : Argv[0]); }
  bool RunDetached(const std::string& Command) override { Forbidden(Command); }
  void ExecNewProcess(const std::string& Command) override { Forbidden(Command); }

private:
  [[noreturn]] static void Forbidden(const std::string& What)
  {
    std::fprintf(stderr, "%s reached the host outside a fake\n", What.c_str());
    std::abort();
  }
};
TForbiddenRunner GForbiddenRunner;

const bool GHostGuarded = []
{
  corvalin::SetSystemCommandRunner(&GForbiddenRunner);
  return true;
}();

} // namespace
