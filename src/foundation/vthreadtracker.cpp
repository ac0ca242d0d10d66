#include "foundation/vthreadtracker.h"

#include "foundation/vthread.h"

namespace corvalin {

TVThreadTracker::TVThreadTracker(const TClockSource& Clock) : FClock(Clock)
{
}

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
  while (void* Thread = FAddedQueue.Pop())
    FLiveThreads.insert(static_cast<TVThread*>(Thread));
  while (void* Thread = FRemovedQueue.Pop())
    FLiveThreads.erase(static_cast<TVThread*>(Thread));
}

int32_t TVThreadTracker::GetCount() const
{
  return static_cast<int32_t>(FLiveThreads.size());
}

void TVThreadTracker::TerminateAll()
{
  TLockGuard Guard(FTerminateLock);
  Update();
  for (TVThread* Thread : FLiveThreads)
    Thread->Terminate();
}

void TVThreadTracker::TerminateAndWaitAll()
{
  Update();
  TerminateAll();
  do {
    Update();
    FClock.Sleep(100);
  } while (!FLiveThreads.empty());
}

} // namespace corvalin
