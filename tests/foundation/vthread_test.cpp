/*
 * Runs real threads through TVThread's life: creation in suspended state, a single start,
 * termination, joining, and freeing by the owner or by the thread itself. Small subclasses report
 * from inside Execute through promises, atomics or plain members. The tests wait on a promise or a
 * join before they check, so the results do not depend on timing.
 */
#include "foundation/vthread.h"

#include "tests/support/capturelog.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>

namespace corvalin
{
namespace
{

// Runs a loop until terminated and reports what it saw from inside.
class TLoopThread : public TVThread
{
public:
  explicit TLoopThread(std::string ClassName = "TLoopThread") : TVThread(std::move(ClassName)) {}
  // Stops the thread here because Execute uses this class's promises and Rounds, which are
  // destroyed right after this body. Terminate has to come first: the loop ends only on that flag,
  // so WaitFor alone would block forever.
  ~TLoopThread() override
  {
    Terminate();
    WaitFor();
  }

  std::promise<std::string> OSName;
  std::promise<size_t> StackSize;
  std::atomic<int> Rounds{0};

protected:
  void Execute() override
  {
    // Comes before the name is published, so a test that has received OSName can rely on Started()
    // being true.
    SetStarted();
    char Buffer[32] = {};
    pthread_getname_np(pthread_self(), Buffer, sizeof(Buffer));
    OSName.set_value(Buffer);
    pthread_attr_t Attr;
    size_t Size = 0;
    if (pthread_getattr_np(pthread_self(), &Attr) == 0)
    {
      pthread_attr_getstacksize(&Attr, &Size);
      pthread_attr_destroy(&Attr);
    }
    // Set even when the attributes could not be read, with 0, so that the waiting test fails
    // instead of hanging.
    StackSize.set_value(Size);
    while (!Terminated())
    {
      Rounds.fetch_add(1, std::memory_order_relaxed);
      Sleep(1);
    }
  }
};

TEST(VThreadTest, OSNameIsTheClassNameCutTo15Characters)
{
  struct Case
  {
    std::string ClassName, OSName;
  };
  // Linux keeps 16 bytes for a thread name, the closing NUL included, so 15 characters remain.
  // "TFifteenCharsXY" fits exactly, and "TTaskletManagerMainLoop" loses "MainLoop".
  const Case Cases[] = {
      {"TLoggingThread", "TLoggingThread"},
      {"TTaskletManagerMainLoop", "TTaskletManager"},
      {"TFifteenCharsXY", "TFifteenCharsXY"},
      {"", ""},
  };
  for (const Case& C : Cases)
  {
    auto Thread = TVThread::CreateRunning<TLoopThread>(C.ClassName);
    EXPECT_EQ(Thread->OSName.get_future().get(), C.OSName);
    EXPECT_EQ(Thread->Name(), C.ClassName) << "Name stays whole";
  }
}

TEST(VThreadTest, RunsOnAOneMebibyteStack)
{
  auto Thread = TVThread::CreateRunning<TLoopThread>();
  EXPECT_GE(Thread->StackSize.get_future().get(), TVThread::DefaultStackSize);
}

TEST(VThreadTest, LifecycleFromSuspendedToFinished)
{
  TLoopThread Thread;
  EXPECT_TRUE(Thread.Suspended());
  EXPECT_FALSE(Thread.Started());
  EXPECT_FALSE(Thread.Finished());

  auto Name = Thread.OSName.get_future();
  ASSERT_TRUE(Thread.Start());
  EXPECT_FALSE(Thread.Suspended());
  EXPECT_FALSE(Thread.Start()) << "a thread starts once";
  Name.get(); // Execute is under way
  EXPECT_TRUE(Thread.Started());
  // Waits for one full pass of the loop, so Terminate is known to stop a loop that was running.
  while (Thread.Rounds.load() == 0)
    TVThread::Sleep(1);

  Thread.Terminate();
  EXPECT_TRUE(Thread.Terminated());
  Thread.WaitFor();
  EXPECT_TRUE(Thread.Finished());
  Thread.WaitFor(); // a second join is harmless
}

TEST(VThreadTest, NeverStartedThreadNeedsNoJoin)
{
  TLoopThread Thread;
  Thread.WaitFor();
  EXPECT_FALSE(Thread.Finished());
}

TEST(VThreadTest, RenamingReachesTheOSThread)
{
  class TRenamingThread : public TVThread
  {
  public:
    TRenamingThread() : TVThread("TRenamingThread") {}
    // Needs no lock: the test reads it only after WaitFor, when the thread has finished writing.
    std::string Seen;

  protected:
    void Execute() override
    {
      SetThreadName("Worker for a rather long job");
      char Buffer[32] = {};
      pthread_getname_np(pthread_self(), Buffer, sizeof(Buffer));
      Seen = Buffer;
    }
  };
  TRenamingThread Thread;
  Thread.Start();
  Thread.WaitFor();
  EXPECT_EQ(Thread.Seen, "Worker for a ra");
  EXPECT_EQ(Thread.Name(), "Worker for a rather long job");
}

TEST(VThreadTest, ExceptionFromExecuteIsKeptAndFinishes)
{
  class TThrowingThread : public TVThread
  {
  public:
    TThrowingThread() : TVThread("TThrowingThread") {}

  protected:
    void Execute() override { throw std::runtime_error("boom"); }
  };
  test::TCaptureLog Log;
  TThrowingThread Thread;
  Thread.Start();
  Thread.WaitFor();
  EXPECT_TRUE(Log.Contains(
      "Internal Error - Code 7C3E59A10D4B2F86; Message: Thread TThrowingThread ended by an exception: boom"));
  EXPECT_TRUE(Thread.Finished());
  ASSERT_TRUE(Thread.FatalException());
  EXPECT_THROW(std::rethrow_exception(Thread.FatalException()), std::runtime_error);
}

// Tells its test when it is freed.
class TSelfFreeingThread : public TVThread
{
public:
  // With Go, Execute blocks until the test sets that promise; without it FGo stays invalid and
  // Execute returns at once.
  TSelfFreeingThread(std::promise<void>& Freed, std::promise<void>* Go = nullptr)
      : TVThread("TSelfFreeingThread"), FFreed(Freed)
  {
    if (Go)
      FGo = Go->get_future();
  }
  ~TSelfFreeingThread() override { FFreed.set_value(); }

protected:
  void Execute() override
  {
    if (FGo.valid())
      FGo.wait();
  }

private:
  std::promise<void>& FFreed;
  std::future<void> FGo;
};

TEST(VThreadTest, FreeOnTerminateThreadFreesItself)
{
  std::promise<void> Freed;
  std::promise<void> Go;
  auto Thread = std::make_unique<TSelfFreeingThread>(Freed, &Go);
  // Ownership moves to the thread here, so from now on the test uses only its own two promises and
  // no longer the object.
  ASSERT_TRUE(TVThread::StartFreeOnTerminate(std::move(Thread)));
  Go.set_value();
  Freed.get_future().wait();
}

TEST(VThreadTest, DestroyingARunningThreadStopsIt)
{
  auto Thread = TVThread::CreateRunning<TLoopThread>();
  // Makes sure Execute has begun, so the reset meets a running thread and not one still starting.
  Thread->OSName.get_future().wait();
  Thread.reset(); // must not hang or leave the thread running
  SUCCEED();
}

} // namespace
} // namespace corvalin
