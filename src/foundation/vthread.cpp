/*
 * Wraps a POSIX thread around a virtual Execute. Start creates a joinable thread that WaitFor or
 * the destructor joins; StartFreeOnTerminate creates a detached one that deletes its object at the
 * end. Both go through CreateOSThread into ThreadEntry, which sets the name, runs Execute and
 * records an escaped exception. Stopping is cooperative: Terminate sets a flag and wakes a waiting
 * thread through an optional descriptor, and Execute has to notice.
 */
#include "foundation/vthread.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/currentthread.h"
#include "foundation/log.h"
#include "foundation/monotonicclock.h"
#include "foundation/vthreadtracker.h"

namespace corvalin
{

namespace
{

// The thread object whose Execute runs on this OS thread; null elsewhere.
thread_local const TVThread* GCurrentThread = nullptr;

} // namespace

void SetOSThreadName(pthread_t ThreadId, const std::string& Name)
{
  // Linux refuses a name above its limit instead of shortening it, hence the cut; FName keeps the
  // full text.
  const std::string Cut = Name.substr(0, MaxOSThreadNameLength);
  pthread_setname_np(ThreadId, Cut.c_str());
}

TVThread::TVThread(std::string ClassName, TVThreadTracker* Tracker, size_t StackSize)
    : FName(std::move(ClassName)), FTracker(Tracker), FStackSize(StackSize)
{
}

// Members of a derived class are already gone when this runs, so a class whose Execute uses them
// must terminate and wait in its own destructor.
TVThread::~TVThread()
{
  if (FTracker)
    FTracker->Remove(this);
  if (!FCreated.load(std::memory_order_acquire) || FFreeOnTerminate)
    return;
  Terminate();
  if (pthread_equal(FHandle, pthread_self()))
  {
    // Freed by its own Execute: nobody can join it any more.
    pthread_detach(FHandle);
    return;
  }
  WaitFor();
}

bool CurrentThreadTerminated()
{
  return GCurrentThread && GCurrentThread->Terminated();
}

void TVThread::Terminate()
{
  // Set before the write, so a thread woken by the descriptor finds the flag.
  FTerminated.store(true, std::memory_order_release);
  std::lock_guard Guard(FWakeLock);
  if (FWakeDescriptor < 0)
    return;
  const uint64_t One = 1;
  while (::write(FWakeDescriptor, &One, sizeof One) < 0 && errno == EINTR)
  {
  }
}

void TVThread::SetTerminateWakeDescriptor(int Descriptor)
{
  // Waits for a write in progress, so after setting -1 the owner may close the old descriptor. An
  // earlier Terminate is not repeated on a new descriptor; check Terminated() after installing
  // one.
  std::lock_guard Guard(FWakeLock);
  FWakeDescriptor = Descriptor;
}

bool TVThread::StartFreeOnTerminate(std::unique_ptr<TVThread> Thread)
{
  if (!Thread || Thread->FCreated.load(std::memory_order_acquire))
    return false;
  // Must be set before the thread exists, because ThreadEntry reads it to decide on deletion.
  Thread->FFreeOnTerminate = true;
  if (!Thread->CreateOSThread(true))
    return false;   // the unique_ptr still owns and frees it
  Thread.release(); // from here on the thread owns itself
  return true;
}

bool TVThread::Start()
{
  if (FCreated.load(std::memory_order_acquire))
    return false;
  return CreateOSThread(false);
}

bool TVThread::CreateOSThread(bool Detached)
{
  pthread_attr_t Attr;
  if (pthread_attr_init(&Attr) != 0)
    return false;
  const auto MinStack = static_cast<size_t>(PTHREAD_STACK_MIN);
  // The system rejects sizes below its minimum, so small requests are raised to it.
  pthread_attr_setstacksize(&Attr, FStackSize < MinStack ? MinStack : FStackSize);
  if (Detached)
    pthread_attr_setdetachstate(&Attr, PTHREAD_CREATE_DETACHED);
  // A local copy, since the result is returned when the object may no longer exist.
  bool Created;
  {
    // The new thread names itself under this lock, so it sees FHandle set.
    // A detached thread may free itself as soon as the lock is released:
    // nothing of *this is touched after that.
    std::lock_guard Guard(FNameLock);
    Created = pthread_create(&FHandle, &Attr, &TVThread::ThreadEntry, this) == 0;
    if (Created)
      FCreated.store(true, std::memory_order_release);
  }
  pthread_attr_destroy(&Attr);
  return Created;
}

void* TVThread::ThreadEntry(void* Arg)
{
  auto* Self = static_cast<TVThread*>(Arg);
  {
    std::lock_guard Guard(Self->FNameLock);
    SetOSThreadName(pthread_self(), Self->FName);
  }
  GCurrentThread = Self;
  // An exception leaving a thread function would end the whole process.
  try
  {
    Self->Execute();
  }
  catch (const std::exception& E)
  {
    Self->FFatalException = std::current_exception();
    LogInternalErrorFmt("7C3E59A10D4B2F86", "Thread ", Self->Name(), " ended by an exception: ", E.what());
  }
  catch (...)
  {
    Self->FFatalException = std::current_exception();
    LogInternalErrorFmt("7C3E59A10D4B2F86", "Thread ", Self->Name(), " ended by an exception");
  }
  GCurrentThread = nullptr;
  // Read before the end is announced; afterwards Self is used only for the deletion.
  const bool FreeSelf = Self->FFreeOnTerminate;
  Self->FFinished.store(true, std::memory_order_release);
  if (FreeSelf)
    delete Self;
  return nullptr;
}

void TVThread::WaitFor()
{
  if (!FCreated.load(std::memory_order_acquire) || FFreeOnTerminate)
    return;
  // A thread cannot join itself.
  if (pthread_equal(FHandle, pthread_self()))
    return;
  // Joining twice is undefined. A second waiter blocks here until the first has joined, then finds
  // FJoined set.
  std::lock_guard Guard(FJoinLock);
  if (!FJoined)
  {
    pthread_join(FHandle, nullptr);
    FJoined = true;
  }
}

void TVThread::Sleep(uint32_t Ms)
{
  SleepMilliseconds(Ms);
}

std::string TVThread::Name() const
{
  std::lock_guard Guard(FNameLock);
  return FName;
}

void TVThread::SetThreadName(const std::string& Name)
{
  std::lock_guard Guard(FNameLock);
  FName = Name;
  // Relaxed is enough because FCreated is set under this same lock. Before the start only FName
  // changes, and ThreadEntry applies it.
  if (FCreated.load(std::memory_order_relaxed) && !FFinished.load(std::memory_order_acquire))
    SetOSThreadName(FHandle, FName);
}

} // namespace corvalin
