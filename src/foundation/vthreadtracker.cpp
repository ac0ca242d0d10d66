/*
 * Collects thread announcements in two locked queues and applies them to the live set later, on
 * the owner's thread. Add and Remove only push a pointer; the set changes nowhere but in Update,
 * which the terminating calls run themselves.
 */
#include "foundation/vthreadtracker.h"

#include "foundation/vthread.h"

namespace corvalin
{

TVThreadTracker::TVThreadTracker(const TClockSource& Clock) : FClock(Clock) {}

TVThreadTracker::~TVThreadTracker()
{
  TLockGuard Guard(FTerminateLock);
}

void TVThreadTracker::Add(TVThread* Thread)
{
  FAddedQueue.Push(Thread);
}

void TVThreadTracker::Remove(TVThread* Thread)
{
  TLockGuard Guard(FTerminateLock);
  FRemovedQueue.Push(Thread);
}

void TVThreadTracker::Update()
{
  void* Existing;
  // Adds go first, so a thread with both announcements pending enters the set and leaves it in one
  // call.
  while (void* Thread = FAddedQueue.Pop())
    if (!FLiveThreads.TryGetValue(Thread, Existing))
      FLiveThreads.Add(Thread, Thread);
  while (void* Thread = FRemovedQueue.Pop())
    FLiveThreads.Remove(Thread);
}

int32_t TVThreadTracker::GetCount() const
{
  return static_cast<int32_t>(FLiveThreads.Count());
}

void TVThreadTracker::TerminateAll()
{
  TLockGuard Guard(FTerminateLock);
  Update();
  const void* Key;
  void* Thread;
  FLiveThreads.ResetIterator();
  while (FLiveThreads.GetNext(Key, Thread))
    static_cast<TVThread*>(Thread)->Terminate();
}

void TVThreadTracker::TerminateAndWaitAll()
{
  Update();
  TerminateAll();
  do
  {
    Update();
    FClock.Sleep(100);
  } while (FLiveThreads.Count() != 0);
}

} // namespace corvalin
