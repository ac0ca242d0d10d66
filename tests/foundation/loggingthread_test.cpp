// The logging thread's two roads for a line: Post waits for a free entry,
// TryPost never does. A line that finds no entry is counted, and the thread
// says how many were lost once it has entries again.
#include "foundation/loggingthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

TEST(LoggingThread, ALineWithoutAFreeEntryIsLostAndCountedAtOnce)
{
  std::mutex Lock;
  std::vector<std::string> Lines;
  TLoggingThread* Self = nullptr;
  TLoggingThread Thread(
      [&](TLogEntry* Entry)
      {
        {
          const std::lock_guard<std::mutex> Guard(Lock);
          Lines.emplace_back(Entry->Message());
        }
        Self->ReleaseEntry(Entry);
      },
      [] {});
  Self = &Thread;
  // Not started: nobody refills the pool, so its spare entries run out.
  const auto Before = std::chrono::steady_clock::now();
  int32_t Queued = 0;
  while (Thread.TryPost(lsNotice, "queued"))
    ++Queued;
  EXPECT_EQ(Queued, TLoggingThread::PoolLowWater);
  EXPECT_FALSE(Thread.TryPost(lsNotice, "two"));
  EXPECT_LT(std::chrono::steady_clock::now() - Before, std::chrono::seconds(1)) << "no line waited";
  EXPECT_EQ(Thread.LostLines(), 2u);

  Thread.Start();
  std::vector<std::string> Expected(size_t(Queued), "queued");
  Expected.push_back("2 log lines were lost: no log entry was free");
  const auto Count = [&]
  {
    const std::lock_guard<std::mutex> Guard(Lock);
    return Lines.size();
  };
  for (int I = 0; I < 500 && Count() < Expected.size(); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The thread has filled its pool again: lines find entries.
  EXPECT_TRUE(Thread.TryPost(lsNotice, "three"));
  Expected.push_back("three");
  EXPECT_TRUE(Thread.WaitUntilHandled(5000));
  Thread.Stop();
  EXPECT_EQ(Lines, Expected);
  EXPECT_EQ(Thread.LostLines(), 2u);
}

// The entries queued by the time the thread looks are handled in one go, at
// most BatchLimit, and the idle hook runs once after them: what they gathered
// (the console's lines) is written together.
TEST(LoggingThread, TheIdleHookRunsOnceAfterTheEntriesThatWereWaiting)
{
  std::atomic<int32_t> Idle{0};
  std::vector<int32_t> IdleSeen; // by each entry, in order
  TLoggingThread* Self = nullptr;
  TLoggingThread Thread(
      [&](TLogEntry* Entry)
      {
        IdleSeen.push_back(Idle.load());
        Self->ReleaseEntry(Entry);
      },
      [&] { Idle.fetch_add(1); });
  Self = &Thread;
  constexpr int32_t Waiting = 3 * TLoggingThread::BatchLimit + 5;
  for (int32_t I = 0; I < Waiting; ++I)
    ASSERT_TRUE(Thread.TryPost(lsNotice, "waiting"));
  Thread.Start();
  EXPECT_TRUE(Thread.WaitUntilHandled(5000));
  Thread.Stop();
  ASSERT_EQ(IdleSeen.size(), size_t(Waiting));
  for (int32_t I = 0; I < Waiting; ++I)
    ASSERT_EQ(IdleSeen[size_t(I)], I / TLoggingThread::BatchLimit) << "entry " << I;
}

} // namespace
} // namespace corvalin
