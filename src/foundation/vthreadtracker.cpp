#include "foundation/vthreadtracker.h"

#include "foundation/vthread.h"

namespace corvalin {

void TVThreadTracker::TThreadQueue::Push(TVThread* Thread)
{
  std::lock_guard Guard(FLock);
  FItems.push_back(Thread);
}

TVThread* TVThreadTracker::TThreadQueue::Pop()
{
  std::lock_guard Guard(FLock);
  if (FHead == FItems.size())
    return nullptr;
  TVThread* Thread = FItems[FHead++];
  if (FHead == FItems.size()) {
    FItems.clear();
    FHead = 0;
  }
  return Thread;
}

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
  while (TVThread* Thread = FAddedQueue.Pop())
    FLiveThreads.insert(Thread);
  while (TVThread* Thread = FRemovedQueue.Pop())
    FLiveThreads.erase(Thread);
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
