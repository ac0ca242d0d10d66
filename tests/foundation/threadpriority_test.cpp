#include "foundation/threadpriority.h"

#include "foundation/log.h"
#include "foundation/logging.h"
#include "foundation/loggingthread.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>

namespace corvalin
{
namespace
{

int CallingThreadNice()
{
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

// The level a thread at Start reaches Steps levels up: all the way with the
// right to raise, not at all when the level is below what RLIMIT_NICE allows.
int ExpectedNice(int Start, int Steps)
{
  const int Target = std::max(Start - std::max(Steps, 0), -20);
  rlimit Limit{};
  getrlimit(RLIMIT_NICE, &Limit);
  const bool Allowed =
      geteuid() == 0 || Limit.rlim_cur == RLIM_INFINITY || Target >= 20 - static_cast<int>(Limit.rlim_cur);
  return Allowed ? Target : Start;
}

TEST(ThreadPriority, AThreadIsRaisedItsStepsWhereTheProcessMay)
{
  struct TCase
  {
    int Start;
    int Steps;
  };
  const TCase Cases[] = {{0, 5}, {10, 5}, {-18, 5}, {19, 0}, {5, -3}};
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE("from " + std::to_string(Case.Start) + " by " + std::to_string(Case.Steps));
    int Start = 0;
    int Returned = 0;
    int After = 0;
    // A thread of its own: a nice level belongs to one thread.
    std::thread(
        [&]
        {
          setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), Case.Start);
          Start = CallingThreadNice();
          Returned = RaiseCallingThreadPriority(Case.Steps);
          After = CallingThreadNice();
        })
        .join();
    // A start below 0 needs the right to raise; without it the case starts
    // where the thread could go.
    EXPECT_EQ(Returned, ExpectedNice(Start, Case.Steps));
    EXPECT_EQ(After, Returned);
  }
}

// The log's readers all wait for its thread, so it runs above the threads
// they share the CPUs with.
TEST(ThreadPriority, TheLoggingThreadRunsAboveTheThreadThatStartedIt)
{
  struct TProbe
  {
    std::atomic<int> Nice{100};
    void Note(TLogSeverity, const TLogEntry&, std::string_view) { Nice = CallingThreadNice(); }
  };
  for (const int Start : {0, 10})
  {
    SCOPED_TRACE("started at " + std::to_string(Start));
    TProbe Probe;
    int Started = 0;
    std::thread(
        [&]
        {
          setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), Start);
          Started = CallingThreadNice();
          TLogging Logging;
          ASSERT_TRUE(Logging.RegisterListener(TLogListener::Of<TProbe, &TProbe::Note>(&Probe)));
          Log(lsWarning, "probe");
          ASSERT_TRUE(Logging.Flush(60000));
          Logging.UnregisterListener(TLogListener::Of<TProbe, &TProbe::Note>(&Probe));
        })
        .join();
    EXPECT_EQ(Probe.Nice.load(), ExpectedNice(Started, TLoggingThread::NiceSteps));
  }
}

} // namespace
} // namespace corvalin
