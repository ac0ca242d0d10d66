// Objects that several threads use at once (a bulk connection: the routing
// core, a socket reader and a socket writer) and that none of them may free
// while another still works on it. Each object carries one 32-bit word: a
// 16-bit reference count and a 16-bit mask of the users holding a reference.
// The last release does not free the object on the releasing thread; it goes
// into its manager's release queue and the manager frees it on its own thread.
// Every change of the word and of the manager's object count is a
// compare-and-swap loop, never a lock.
//
// Manager states: open (count is an ordinary number) -> locked (count is
// LockedCount after TryLockIfEmpty found it 0); a locked manager takes no new
// object.
#pragma once

#include "foundation/threadqueues.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace corvalin
{

enum TBulkConnectionUser : uint8_t
{
  buRoutingCore = 0,
  buSocketReader = 1,
  buSocketWriter = 2,
};

// "Rc", "Sr", "Sw"; "?" for a number that names no user.
const char* BulkConnectionUserName(uint32_t User);

class TManagedObject
{
public:
  static constexpr uint32_t MaxReferences = 65535;

  // The creator holds the first reference as FirstUser. User numbers are
  // 0..15 (the mask has 16 bits).
  TManagedObject(TCustomLockedThreadPointerQueue* ReleaseQueue, uint32_t FirstUser);
  virtual ~TManagedObject() = default;
  TManagedObject(const TManagedObject&) = delete;
  TManagedObject& operator=(const TManagedObject&) = delete;

  // Names the object in log lines.
  virtual std::string Describe() const { return "ManagedObject"; }
  // Any user other than User holds a reference.
  virtual bool HasOtherUsers(uint32_t User) const;

  // False with "Too many references" at MaxReferences.
  bool AcquireUser(uint32_t User);
  // False, logged, when the count is 0 or User holds no reference. The bit is
  // cleared on the first release even after a second acquire: a user holds at
  // most one reference. The release that reaches 0 queues the object.
  bool ReleaseUser(uint32_t User);
  bool HasUser(uint32_t User) const;

  static uint32_t UserBit(uint32_t User) { return uint32_t(1) << (User & 31); }
  uint32_t ReferenceCount() const { return FReference.load(std::memory_order_acquire) & 0xFFFF; }
  uint32_t UserMask() const { return FReference.load(std::memory_order_acquire) >> 16; }

private:
  TCustomLockedThreadPointerQueue* const FReleaseQueue;
  std::atomic<uint32_t> FReference;
};

class TManagedObjectsManager
{
public:
  static constexpr uint64_t LockedCount = 4294967295u;

  TManagedObjectsManager();
  virtual ~TManagedObjectsManager() = default;
  TManagedObjectsManager(const TManagedObjectsManager&) = delete;
  TManagedObjectsManager& operator=(const TManagedObjectsManager&) = delete;

  // Counts an object about to be made; false (make none) once locked.
  bool AddObject();
  // 0 -> locked in one compare-and-swap.
  virtual bool TryLockIfEmpty();
  // Frees what the last releases queued and counts each one down.
  virtual void ProcessReleasedObjects();
  virtual void FreeObject(TManagedObject* Object) { delete Object; }
  // Shutdown: free what was released and lock the manager once no object is
  // left, retrying every 50 ms. Returns only when locked.
  void WaitUntilEmptyAndLock();

  TLockedThreadPointerQueue& ReleaseQueue() { return FReleaseQueue; }
  uint64_t ObjectCount() const { return FObjectCount.load(std::memory_order_acquire); }
  bool IsLocked() const { return ObjectCount() == LockedCount; }

private:
  std::atomic<uint64_t> FObjectCount{0};
  TLockedThreadPointerQueue FReleaseQueue;
};

} // namespace corvalin
