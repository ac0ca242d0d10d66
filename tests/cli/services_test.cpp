#include "cli/services.h"

#include "appliance/serviceslots.h"

#include <gtest/gtest.h>

namespace corvalin::test
{
namespace
{

// Binding the real port is the integration test's part (cli_test.sh).
TEST(CLIServices, FillTheSocketListenersSlotsOnly)
{
  TServiceSlots Slots;
  InstallCLIServices(Slots);
  EXPECT_TRUE(Slots.CreateCLISocketListener);
  EXPECT_TRUE(Slots.BindCLIListener);
  EXPECT_FALSE(Slots.CreateSSHCLIListener) << "the SSH command line is not built yet";
  EXPECT_FALSE(Slots.UpdateSSHHostKey);
}

} // namespace
} // namespace corvalin::test
