// The lock every shared structure owns. Re-entrant, so an operation that holds
// it may call other operations of the same object that take it again.
#pragma once

#include <mutex>

namespace corvalin
{

class TFixedCriticalSection
{
public:
  explicit TFixedCriticalSection(const void* Owner = nullptr) : FOwner(Owner) {}
  TFixedCriticalSection(const TFixedCriticalSection&) = delete;
  TFixedCriticalSection& operator=(const TFixedCriticalSection&) = delete;

  void Acquire() { FMutex.lock(); }
  void Release() { FMutex.unlock(); }
  // Takes the lock when it is free or already held by the calling thread.
  bool TryAcquire() { return FMutex.try_lock(); }

  // So std::lock_guard / std::unique_lock / std::scoped_lock work on it.
  void lock() { Acquire(); }
  void unlock() { Release(); }
  bool try_lock() { return TryAcquire(); }

  const void* Owner() const { return FOwner; }

private:
  std::recursive_mutex FMutex;
  const void* FOwner;
};

// Scoped Acquire/Release.
class TLockGuard
{
public:
  explicit TLockGuard(TFixedCriticalSection& Lock) : FLock(Lock) { FLock.Acquire(); }
  ~TLockGuard() { FLock.Release(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

private:
  TFixedCriticalSection& FLock;
};

} // namespace corvalin
