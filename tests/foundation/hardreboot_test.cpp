/*
 * Runs the reboot sequence against plain files and a recording fake, so nothing restarts. The
 * trigger is opened first, which also writes the enable switch, and HardReboot then writes its
 * keys there or falls back to the reboot call when the trigger is closed or refuses the write.
 */
#include "foundation/hardreboot.h"
#include "foundation/textfile.h"
#include "tests/support/fakehardreboot.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvalin
{

namespace
{

// A trigger and an enable switch that are plain files in a temporary folder.
class HardRebootTest : public ::testing::Test
{
protected:
  HardRebootTest()
  {
    std::ofstream(EnablePath) << "0";
    std::ofstream(TriggerPath).flush();
  }
  // The open trigger outlives a test object, so it is closed here, while the folder still exists.
  ~HardRebootTest() override { CloseSysRqTrigger(); }

  // Must stay above the two paths, which are built from it.
  TTempFolder Dir;
  std::string EnablePath = (Dir.Path() / "sysrq").string();
  std::string TriggerPath = (Dir.Path() / "sysrq-trigger").string();
  test::TFakeHardReboot Reboot;
};

} // namespace

TEST_F(HardRebootTest, OpeningEnablesEveryFunctionFirst)
{
  ASSERT_TRUE(OpenSysRqTrigger(EnablePath, TriggerPath));
  EXPECT_TRUE(SysRqTriggerOpen());
  EXPECT_EQ(FileToString(EnablePath), "1");
  CloseSysRqTrigger();
  EXPECT_FALSE(SysRqTriggerOpen());
}

TEST_F(HardRebootTest, NoTriggerWhenEnablingOrOpeningFails)
{
  // A missing file is not created: the second call below relies on the same name still being
  // absent.
  EXPECT_FALSE(OpenSysRqTrigger((Dir.Path() / "absent").string(), TriggerPath));
  EXPECT_FALSE(SysRqTriggerOpen());
  EXPECT_FALSE(OpenSysRqTrigger(EnablePath, (Dir.Path() / "absent").string()));
  EXPECT_FALSE(SysRqTriggerOpen());
}

TEST_F(HardRebootTest, KeysGoToTheTriggerInOrderAndTheProcessEnds)
{
  ASSERT_TRUE(OpenSysRqTrigger(EnablePath, TriggerPath));
  HardReboot(false);
  // In Linux SysRq terms: sync, remount read-only, reboot.
  EXPECT_EQ(FileToString(TriggerPath), "sub");
  EXPECT_EQ(Reboot.Syncs(), 2);
  EXPECT_EQ(Reboot.Sleeps(), std::vector<uint32_t>{5000});
  EXPECT_EQ(Reboot.RebootCalls(), 0);
  EXPECT_EQ(Reboot.ExitCodes(), std::vector<int>{0});
}

TEST_F(HardRebootTest, ClosedTriggerFallsBackToTheSystemCallAndReturnsWhenAsked)
{
  HardReboot(true);
  EXPECT_EQ(Reboot.Syncs(), 2);
  EXPECT_EQ(Reboot.RebootCalls(), 1);
  EXPECT_TRUE(Reboot.ExitCodes().empty());
}

TEST_F(HardRebootTest, FailingKeyWritesFallBackToTheSystemCall)
{
  // Every write to /dev/full fails with ENOSPC.
  ASSERT_TRUE(OpenSysRqTrigger(EnablePath, "/dev/full"));
  HardReboot(true);
  EXPECT_EQ(Reboot.RebootCalls(), 1);
}

} // namespace corvalin
