// The record of every supervised thread's last heartbeat. The supervised
// threads beat from their own loops (the routing core's among them), so a
// beat takes no lock, allocates nothing and makes no system call: it finds
// the thread's slot by its identifier and stores the current tick, tagged
// with the identifier, in one relaxed store. Registration, unregistration
// and the monitor's examination take the table's lock.
//
// A beat can race with the unregistration of its own identifier and a new
// registration in the same slot: it then lands tagged with the old
// identifier, and the examination takes such a stale beat as a beat of the
// new owner made now, so it can never make a fresh thread look stuck.
//
// Ticks count in tenths of a second (the monitor adds 10 per cycle) and wrap
// around; ages are taken modulo 2^32.
#pragma once

#include "foundation/fixedcriticalsection.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

class THeartbeatTable
{
public:
  // More threads than the daemon will ever supervise; registrations beyond
  // are refused.
  static constexpr int32_t Capacity = 64;
  static constexpr size_t MaxNameLength = 255;

  THeartbeatTable();
  THeartbeatTable(const THeartbeatTable&) = delete;
  THeartbeatTable& operator=(const THeartbeatTable&) = delete;

  // Starts the record with a beat at the current tick. An identifier that is
  // registered keeps its record (name and last beat) and true is returned;
  // false for identifier 0 or a full table. Names are cut to 255 characters.
  bool Register(uint64_t ID, const std::string& Name);
  // Identifiers that are not registered are ignored.
  void Unregister(uint64_t ID);
  // Any thread; lock-free.
  void Beat(uint64_t ID)
  {
    const uint32_t Home = static_cast<uint32_t>(ID) & (Capacity - 1);
    TSlot& Slot = FSlots[Home];
    if (Slot.Owner.load(std::memory_order_acquire) == ID && ID != 0)
    {
      Slot.Beat.store(Stamp(ID, FTick.load(std::memory_order_relaxed)), std::memory_order_relaxed);
      return;
    }
    BeatDisplaced(ID);
  }

  struct TRecordAge
  {
    const std::string* Name;
    uint32_t Age; // ticks since the last beat
  };
  // The records in the order of their registration with the ages of their
  // last beats; the lock is held while Visit runs, so Visit must not
  // register, unregister or wait.
  template <typename TVisit>
  void Examine(TVisit&& Visit)
  {
    TLockGuard Guard(FLock);
    const uint32_t Now = FTick.load(std::memory_order_relaxed);
    for (int32_t Index : FOrder)
      Visit(TRecordAge{&FNames[static_cast<size_t>(Index)], AgeOf(FSlots[static_cast<size_t>(Index)], Now)});
  }

  uint32_t Tick() const { return FTick.load(std::memory_order_relaxed); }
  void Advance(uint32_t Ticks) { FTick.fetch_add(Ticks, std::memory_order_relaxed); }
  int32_t Count() const;

private:
  struct alignas(64) TSlot
  {
    std::atomic<uint64_t> Owner{0};
    // The low 32 bits of the identifier that beat, then the tick.
    std::atomic<uint64_t> Beat{0};
  };

  static uint64_t Stamp(uint64_t ID, uint32_t Tick) { return (ID << 32) | Tick; }
  void BeatDisplaced(uint64_t ID);
  // Under the lock: the slot of ID, -1 when it is not registered.
  int32_t Find(uint64_t ID) const;
  // Under the lock.
  uint32_t AgeOf(TSlot& Slot, uint32_t Now);

  std::array<TSlot, Capacity> FSlots;
  mutable TFixedCriticalSection FLock;
  std::array<std::string, Capacity> FNames; // under the lock
  std::vector<int32_t> FOrder;              // under the lock; registration order
  // How far past its home slot any identifier has been placed.
  std::atomic<int32_t> FProbeLimit{0};
  std::atomic<uint32_t> FTick{0};
};

} // namespace corvalin
