/*
 * Checks that the lock is reentrant for its holder, shuts out other threads and is released by its
 * guard. Since the holder may always take it again, a test cannot ask from its own thread whether
 * the lock is free; a helper asks from a second one.
 */
#include "foundation/fixedcriticalsection.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvalin
{
namespace
{

bool TryFromOtherThread(TFixedCriticalSection& Lock)
{
  bool Taken = false;
  std::thread(
      [&]
      {
        Taken = Lock.TryAcquire();
        // The thread that took the lock gives it back before it ends, so a probe leaves the lock
        // as it found it.
        if (Taken)
          Lock.Release();
      })
      .join();
  return Taken;
}

TEST(FixedCriticalSectionTest, KeepsItsOwner)
{
  int Guarded = 0;
  TFixedCriticalSection Lock(&Guarded);
  EXPECT_EQ(Lock.Owner(), &Guarded);
}

TEST(FixedCriticalSectionTest, IsReentrantAndNeedsOneReleasePerAcquire)
{
  TFixedCriticalSection Lock;
  Lock.Acquire();
  Lock.Acquire();
  // Third hold: two releases leave one, and only the last one frees the lock.
  EXPECT_TRUE(Lock.TryAcquire()) << "the holder may take it again";
  Lock.Release();
  Lock.Release();
  EXPECT_FALSE(TryFromOtherThread(Lock)) << "still held once";
  Lock.Release();
  EXPECT_TRUE(TryFromOtherThread(Lock));
}

TEST(FixedCriticalSectionTest, GuardReleasesAtScopeEnd)
{
  TFixedCriticalSection Lock;
  {
    TLockGuard Guard(Lock);
    EXPECT_FALSE(TryFromOtherThread(Lock));
  }
  EXPECT_TRUE(TryFromOtherThread(Lock));
}

TEST(FixedCriticalSectionTest, SerialisesWriters)
{
  TFixedCriticalSection Lock;
  long Counter = 0;
  auto Work = [&]
  {
    for (int I = 0; I < 100000; ++I)
    {
      TLockGuard Guard(Lock);
      ++Counter;
    }
  };
  std::thread A(Work), B(Work);
  A.join();
  B.join();
  EXPECT_EQ(Counter, 200000);
}

} // namespace
} // namespace corvalin
