/*
 * Pointer queues that share one consumer loop, PopWait, built on each class's own Pop and
 * WaitForData. A push stores the pointer under FLock; the waitable kinds then signal an event or
 * an eventfd, and the managed queue finally passes its own address to its owner. Consumers must
 * take a wake-up as a hint and let Pop decide.
 */
#include "foundation/threadqueues.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace corvalin
{

bool TCustomLockedThreadPointerQueue::WaitForData(uint32_t)
{
  return false;
}

void* TCustomLockedThreadPointerQueue::PopWait(uint32_t Timeout)
{
  for (;;)
  {
    if (void* p = Pop())
      return p;
    if (!WaitForData(Timeout))
      return nullptr;
  }
}

void TCustomLockedThreadPointerQueue::QueuePushed(TManagedWaitableThreadPointerQueue* Queue)
{
  Push(Queue);
}

TLockedThreadPointerQueue::TLockedThreadPointerQueue(int32_t InitialCapacity)
    : FLock(this), FQueue(InitialCapacity)
{
}

int32_t TLockedThreadPointerQueue::GetCount()
{
  // Checked before locking, so a queue with counting off answers without touching the lock.
  if (!FCountEnabled.load(std::memory_order_relaxed))
    return -1;
  TLockGuard guard(FLock);
  return FQueue.Count();
}

void TLockedThreadPointerQueue::Push(void* P)
{
  if (P == nullptr)
    return;
  TLockGuard guard(FLock);
  FQueue.Push(P);
}

void* TLockedThreadPointerQueue::Pop()
{
  TLockGuard guard(FLock);
  return FQueue.Pop();
}

TWaitableThreadPointerQueue::TWaitableThreadPointerQueue(int32_t InitialCapacity)
    : TLockedThreadPointerQueue(InitialCapacity), FEvent(false, false)
{
}

void TWaitableThreadPointerQueue::Push(void* P)
{
  if (P == nullptr)
    return;
  // The pointer goes in before the signal; a consumer woken first could find the queue empty and
  // sleep again.
  TLockedThreadPointerQueue::Push(P);
  FEvent.SetEvent();
}

bool TWaitableThreadPointerQueue::WaitForData(uint32_t Timeout)
{
  return FEvent.WaitFor(Timeout) == wrSignaled;
}

TSingleConsumerWaitableQueue::TSingleConsumerWaitableQueue(int32_t InitialCapacity)
    : TLockedThreadPointerQueue(InitialCapacity), FEvent(false, false)
{
}

void TSingleConsumerWaitableQueue::Push(void* P)
{
  if (P == nullptr)
    return;
  bool wasEmpty;
  {
    // The emptiness test and the push share one lock hold. If the consumer could empty the queue
    // between them, the pointer would land in an empty queue without a signal.
    TLockGuard guard(FLock);
    wasEmpty = FQueue.Count() == 0;
    FQueue.Push(P);
  }
  if (wasEmpty)
    FEvent.SetEvent();
}

bool TSingleConsumerWaitableQueue::WaitForData(uint32_t Timeout)
{
  return FEvent.WaitFor(Timeout) == wrSignaled;
}

TKernelWaitableThreadPointerQueue::TKernelWaitableThreadPointerQueue(int32_t InitialCapacity)
    : TLockedThreadPointerQueue(InitialCapacity), FEventFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      FEpollFd(epoll_create1(EPOLL_CLOEXEC))
{
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP;
  ev.data.fd = FEventFd;
  if (FEventFd < 0 || FEpollFd < 0 || epoll_ctl(FEpollFd, EPOLL_CTL_ADD, FEventFd, &ev) != 0)
  {
    std::fputs("Failed to add Event to epoll\n", stdout);
    std::fflush(stdout);
  }
}

TKernelWaitableThreadPointerQueue::~TKernelWaitableThreadPointerQueue()
{
  if (FEpollFd >= 0)
    close(FEpollFd);
  if (FEventFd >= 0)
    close(FEventFd);
}

void TKernelWaitableThreadPointerQueue::Push(void* P)
{
  if (P == nullptr)
    return;
  TLockGuard guard(FLock);
  const bool wasEmpty = FQueue.IsEmpty();
  FQueue.Push(P);
  if (wasEmpty)
  {
    // Pushing A and B and popping both takes the eventfd counter through 1, 1, 1, 0: only the
    // edges between empty and filled touch it.
    const uint64_t one = 1;
    while (write(FEventFd, &one, sizeof one) < 0 && errno == EINTR)
    {
    }
  }
}

void* TKernelWaitableThreadPointerQueue::Pop()
{
  TLockGuard guard(FLock);
  void* p = FQueue.Pop();
  // A pop that found nothing skips the read, because the counter is already 0 then.
  if (p != nullptr && FQueue.IsEmpty())
  {
    uint64_t value;
    while (read(FEventFd, &value, sizeof value) < 0 && errno == EINTR)
    {
    }
  }
  return p;
}

bool TKernelWaitableThreadPointerQueue::WaitForData(uint32_t Timeout)
{
  // epoll_wait takes a signed int in which -1 means no limit, so 3000000000 ms is cut to INT_MAX
  // instead of turning negative.
  const int timeout = Timeout == InfiniteTimeout ? -1 : Timeout > INT_MAX ? INT_MAX : int(Timeout);
  epoll_event ev;
  int n;
  do
    n = epoll_wait(FEpollFd, &ev, 1, timeout);
  while (n < 0 && errno == EINTR);
  return n > 0;
}

TManagedWaitableThreadPointerQueue::TManagedWaitableThreadPointerQueue(TThreadQueueOwner* Owner,
                                                                       int32_t InitialCapacity)
    : TWaitableThreadPointerQueue(InitialCapacity), FOwner(Owner)
{
}

void TManagedWaitableThreadPointerQueue::Push(void* P)
{
  if (P == nullptr)
    return;
  // The owner must hear of the queue only once the pointer can be popped. FLock is free again by
  // then, so the owner may use this queue from QueuePushed.
  TWaitableThreadPointerQueue::Push(P);
  if (FOwner != nullptr)
    FOwner->QueuePushed(this);
}

} // namespace corvalin
