// Before any test runs, the reboot road of this program is cut: a test that
// reaches HardReboot without its own fakes aborts instead of rebooting.
#include "support/fakehardreboot.h"

namespace
{

const bool GRebootForbidden = []
{
  corvalin::test::ForbidRealHardReboot();
  return true;
}();

} // namespace
