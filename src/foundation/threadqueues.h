// Thread-safe pointer queues through which threads hand work to each other.
// A consumer either sleeps on an event until something arrives or, when it
// already waits on descriptors with epoll, adds the queue's eventfd to its
// set. The queues never own the pointers they carry; a null pointer is never
// queued (Pop answers null for an empty queue).
#pragma once

#include "foundation/eventobject.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/ringqueues.h"

#include <atomic>
#include <cstdint>

namespace corvalin
{

class TManagedWaitableThreadPointerQueue;

// The object a TManagedWaitableThreadPointerQueue tells after every push,
// typically a doorbell queue that collects the addresses of busy queues.
class TThreadQueueOwner
{
public:
  virtual ~TThreadQueueOwner() = default;
  virtual void QueuePushed(TManagedWaitableThreadPointerQueue* Queue) = 0;
};

class TCustomLockedThreadPointerQueue : public TThreadQueueOwner
{
public:
  // Queued pointers, or -1 when counting is switched off.
  virtual int32_t GetCount() = 0;
  // A null pointer is ignored.
  virtual void Push(void* P) = 0;
  // The oldest pointer, null when empty.
  virtual void* Pop() = 0;
  // True when data may have arrived within Timeout ms (InfiniteTimeout for no
  // limit). A queue without an event has nothing to wait on: false at once.
  virtual bool WaitForData(uint32_t Timeout);
  // Pops; when empty waits for data and pops again, and so on, until a
  // pointer comes or a wait ends without data (null). A wake-up that finds
  // the queue empty (another consumer was first) waits the full Timeout anew.
  virtual void* PopWait(uint32_t Timeout);

  // Any queue can serve as a doorbell: the managed queue's address is pushed.
  void QueuePushed(TManagedWaitableThreadPointerQueue* Queue) override;
};

class TLockedThreadPointerQueue : public TCustomLockedThreadPointerQueue
{
public:
  explicit TLockedThreadPointerQueue(int32_t InitialCapacity);

  int32_t GetCount() override;
  void Push(void* P) override;
  void* Pop() override;
  void SetCountEnabled(bool Flag) { FCountEnabled.store(Flag, std::memory_order_relaxed); }

protected:
  TFixedCriticalSection FLock;
  TPointerQueue FQueue;

private:
  std::atomic<bool> FCountEnabled{true};
};

// Consumers sleep on an automatic-reset event: each push wakes at most one.
class TWaitableThreadPointerQueue : public TLockedThreadPointerQueue
{
public:
  explicit TWaitableThreadPointerQueue(int32_t InitialCapacity);

  // Locked push, then the event is set outside the lock.
  void Push(void* P) override;
  bool WaitForData(uint32_t Timeout) override;

  TEventObject& Event() { return FEvent; }

private:
  TEventObject FEvent;
};

// A waitable queue with one consumer: a push signals only when it finds the
// queue empty, so a producer that adds to a backlog pays no wake-up. No
// wake-up is lost: the consumer waits only after a pop found the queue empty,
// the next push then signals, and the event keeps a signal that came before
// the wait. With several consumers one could sleep beside a backlog; they
// take TWaitableThreadPointerQueue.
class TSingleConsumerWaitableQueue : public TLockedThreadPointerQueue
{
public:
  explicit TSingleConsumerWaitableQueue(int32_t InitialCapacity);

  void Push(void* P) override;
  bool WaitForData(uint32_t Timeout) override;

private:
  TEventObject FEvent;
};

// Signals through a non-blocking eventfd that an epoll loop can watch. The
// descriptor is readable exactly while the queue holds pointers: the push
// into an empty queue raises it and the pop that empties the queue clears it,
// both under the queue's lock. A consumer may therefore take one pointer or
// drain the queue each time the descriptor is readable; it never spins on a
// readable descriptor of an empty queue.
class TKernelWaitableThreadPointerQueue : public TLockedThreadPointerQueue
{
public:
  // Prints "Failed to add Event to epoll" when the private epoll set cannot
  // take the eventfd; the queue is still usable as a locked queue.
  explicit TKernelWaitableThreadPointerQueue(int32_t InitialCapacity);
  ~TKernelWaitableThreadPointerQueue() override;

  void Push(void* P) override;
  void* Pop() override;
  // Waits on a private epoll set that watches EventFd.
  bool WaitForData(uint32_t Timeout) override;

  // For owners that add it to their own epoll set.
  int EventFd() const { return FEventFd; }

private:
  int FEventFd;
  int FEpollFd;
};

// A waitable queue that tells its owner after every push.
class TManagedWaitableThreadPointerQueue : public TWaitableThreadPointerQueue
{
public:
  TManagedWaitableThreadPointerQueue(TThreadQueueOwner* Owner, int32_t InitialCapacity);

  void Push(void* P) override;

  TThreadQueueOwner* Owner() const { return FOwner; }

private:
  TThreadQueueOwner* const FOwner;
};

} // namespace corvalin
