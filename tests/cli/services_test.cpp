#include "cli/services.h"

#include "appliance/serviceslots.h"

#include <gtest/gtest.h>

namespace corvalin::test
{
namespace
{

// Binding the real port is the integration test's part (cli_test.sh).
TEST(CLIServices, FillTheSocketAndSSHListenersSlots)
{
  TServiceSlots Slots;
  InstallCLIServices(Slots);
  EXPECT_TRUE(Slots.CreateCLISocketListener);
  EXPECT_TRUE(Slots.BindCLIListener);
  EXPECT_TRUE(Slots.CreateSSHCLIListener);
  EXPECT_TRUE(Slots.UpdateSSHHostKey);
}

} // namespace
} // namespace corvalin::test
