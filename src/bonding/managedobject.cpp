/*
 * Counts references to shared objects in one atomic word, with the count in the low 16 bits and a
 * mask of users above it, so both change together. The last ReleaseUser only queues the object;
 * ProcessReleasedObjects later frees it and lowers the manager's count. That count doubles as a
 * lock: LockedCount replaces a count of zero and makes AddObject fail.
 */
#include "bonding/managedobject.h"

#include "foundation/log.h"

#include <chrono>
#include <thread>

namespace corvalin
{

const char* BulkConnectionUserName(uint32_t User)
{
  switch (User)
  {
  case buRoutingCore:
    return "Rc";
  case buSocketReader:
    return "Sr";
  case buSocketWriter:
    return "Sw";
  default:
    return "?";
  }
}

// The object starts with one reference held by FirstUser, which must be released like any other.
TManagedObject::TManagedObject(TCustomLockedThreadPointerQueue* ReleaseQueue, uint32_t FirstUser)
    : FReleaseQueue(ReleaseQueue), FReference((UserBit(FirstUser) << 16) | 1)
{
}

bool TManagedObject::HasOtherUsers(uint32_t User) const
{
  return (UserMask() & ~UserBit(User) & 0xFFFF) != 0;
}

bool TManagedObject::HasUser(uint32_t User) const
{
  return (UserMask() & UserBit(User)) != 0;
}

bool TManagedObject::AcquireUser(uint32_t User)
{
  uint32_t word = FReference.load(std::memory_order_acquire);
  for (;;)
  {
    // Checked before adding, because a carry out of the low half would corrupt the mask.
    if ((word & 0xFFFF) == MaxReferences)
    {
      LogInternalError("AF2323EC8232DE13", "Too many references");
      return false;
    }
    const uint32_t next = (word + 1) | ((UserBit(User) & 0xFFFF) << 16);
    if (FReference.compare_exchange_weak(word, next, std::memory_order_acq_rel, std::memory_order_acquire))
      return true;
  }
}

// A user is one bit, not a count, so each User may hold one reference at a time; a second release
// finds the bit gone and returns false.
bool TManagedObject::ReleaseUser(uint32_t User)
{
  const uint32_t bit = (UserBit(User) & 0xFFFF) << 16;
  uint32_t word = FReference.load(std::memory_order_acquire);
  uint32_t next;
  do
  {
    if ((word & 0xFFFF) == 0 || (word & bit) == 0)
    {
      LogInternalErrorFmt("AF2323EC8232DE12", "User ", int64_t(User), " not in ", int64_t(word >> 16));
      return false;
    }
    next = (word - 1) & ~bit;
  } while (
      !FReference.compare_exchange_weak(word, next, std::memory_order_acq_rel, std::memory_order_acquire));
  // Nothing touches the object after Push, since the thread emptying the queue may already be
  // freeing it.
  if ((next & 0xFFFF) == 0 && FReleaseQueue != nullptr)
    FReleaseQueue->Push(this);
  return true;
}

TManagedObjectsManager::TManagedObjectsManager() : FReleaseQueue(64)
{
  FReleaseQueue.SetCountEnabled(true);
}

bool TManagedObjectsManager::AddObject()
{
  uint64_t count = FObjectCount.load(std::memory_order_acquire);
  do
  {
    if (count == LockedCount)
      return false;
  } while (!FObjectCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                               std::memory_order_acquire));
  return true;
}

bool TManagedObjectsManager::TryLockIfEmpty()
{
  uint64_t expected = 0;
  return FObjectCount.compare_exchange_strong(expected, LockedCount, std::memory_order_acq_rel);
}

void TManagedObjectsManager::ProcessReleasedObjects()
{
  if (FReleaseQueue.GetCount() <= 0)
    return;
  while (auto* object = static_cast<TManagedObject*>(FReleaseQueue.Pop()))
  {
    // Freed before the count drops, so a count of zero means that the objects are really gone.
    FreeObject(object);
    uint64_t count = FObjectCount.load(std::memory_order_acquire);
    for (;;)
    {
      if (count == LockedCount)
      {
        LogInternalError("AF2323EC8232DE15", "Manager already locked");
        break;
      }
      if (count == 0)
      {
        LogInternalError("AF2323EC8232DE14", "Double free");
        break;
      }
      if (FObjectCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
        break;
    }
  }
}

void TManagedObjectsManager::WaitUntilEmptyAndLock()
{
  for (;;)
  {
    // Frees queued objects itself, so waiting does not depend on another thread doing so. It keeps
    // polling while a counted object remains.
    ProcessReleasedObjects();
    if (TryLockIfEmpty())
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

} // namespace corvalin
