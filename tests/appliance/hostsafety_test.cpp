// What the host-safety guard of every test program cuts, and that a fake
// installed over it takes its place only for its own life.
#include "appliance/kerneltunables.h"
#include "foundation/hostactions.h"
#include "foundation/systemcommands.h"
#include "tests/support/fakecommandrunner.h"

#include <gtest/gtest.h>

namespace corvalin
{

TEST(HostSafetyGuardDeathTest, CommandsAndTunablesAbortOutsideAFake)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RunSystemCommand("true"), "true reached the host outside a fake");
  EXPECT_DEATH(WriteNetworkTunables(1024, 524288), "/proc/sys/net/core/rmem_max reached the host");
  EXPECT_DEATH(HostActions().OpenWatchdog(), "/dev/watchdog reached the host");
}

TEST(HostSafetyGuard, AFakeRunnerStandsInForItsLifeOnly)
{
  TSystemCommandRunner* const Guarded = &SystemCommandRunner();
  {
    test::TFakeCommandRunner Fake;
    EXPECT_EQ(&SystemCommandRunner(), &Fake);
    EXPECT_TRUE(RunSystemCommandOk("reboot"));
    EXPECT_EQ(Fake.ShellCommands(), std::vector<std::string>{"reboot"});
  }
  EXPECT_EQ(&SystemCommandRunner(), Guarded);
}

} // namespace corvalin
