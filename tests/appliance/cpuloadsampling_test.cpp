#include "appliance/cpuloadsampling.h"

#include "foundation/taskletmanager.h"
#include "foundation/taskletthreads.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace corvalin
{
namespace
{

TEST(CPULoadSampling, PublishesEachSampleAndZeroWhenGone)
{
  test::TCaptureLog capture;
  // Time that stands still: the registered sampling never falls due, so only
  // the test's own calls sample.
  TManualClock clock;
  TTaskletManager tasklets(clock);
  // Removing the tasklet waits for the scheduler's main loop.
  auto mainLoop = TVThread::CreateRunning<TTaskletManagerMainloopThread>(tasklets);
  std::string stat = "cpu0 0 0 0 0\n";
  bool readable = true;
  auto sampling = std::make_unique<TCPULoadSampling>(
      tasklets,
      [&](std::string& Text)
      {
        Text = stat;
        return readable;
      },
      std::vector<int32_t>{0});

  // Suspended until the routing core starts: no load.
  stat = "cpu0 900 0 0 100\n";
  sampling->Sample();
  EXPECT_EQ(ProcessCPULoadFigures().CurrentLoad, 0);

  sampling->Resume();
  sampling->Sample();
  EXPECT_EQ(ProcessCPULoadFigures().CurrentLoad, 89); // (1001 - 101) x 100 div 1001
  EXPECT_EQ(ProcessCPULoadFigures().AverageLoad, 89);

  // An unreadable /proc/stat keeps the last figures and says so once.
  readable = false;
  sampling->Sample();
  sampling->Sample();
  EXPECT_EQ(ProcessCPULoadFigures().CurrentLoad, 89);
  int lines = 0;
  for (const auto& m : capture.Messages())
    lines += m == "The CPU load cannot be measured: /proc/stat is not readable";
  EXPECT_EQ(lines, 1);

  sampling.reset();
  EXPECT_EQ(ProcessCPULoadFigures().CurrentLoad, 0);
  EXPECT_EQ(ProcessCPULoadFigures().AverageLoad, 0);
  mainLoop->Terminate();
  tasklets.InterruptMainLoop();
  mainLoop->WaitFor();
}

} // namespace
} // namespace corvalin
