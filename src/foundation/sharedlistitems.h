// The records a shared thread list is made of: the items that publishers fill
// and subscribers read in place, and the message cells that carry requests to
// the manager and news to the subscribers.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvalin
{

// Abstract root of managers and clients.
class TSharedListBase
{
public:
  virtual ~TSharedListBase() = default;

protected:
  TSharedListBase() = default;
};

// One block of a manager's item pool; the publisher's record follows the
// header. Only the manager writes the header; a client that holds the item
// may read its id, so the id is read and written as an atomic.
struct TSharedListItem
{
  int32_t Id;             // 0 .. 2147483646, new whenever the item is recycled
  int32_t ReferenceCount; // subscribers that still hold the published item

  static constexpr uint32_t HeaderSize = 8;

  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this) + HeaderSize; }
  int32_t LoadId() { return std::atomic_ref<int32_t>(Id).load(std::memory_order_relaxed); }
  void StoreId(int32_t Value) { std::atomic_ref<int32_t>(Id).store(Value, std::memory_order_relaxed); }
  int32_t LoadCount() { return std::atomic_ref<int32_t>(ReferenceCount).load(std::memory_order_relaxed); }
  void StoreCount(int32_t Value)
  {
    std::atomic_ref<int32_t>(ReferenceCount).store(Value, std::memory_order_relaxed);
  }

  static TSharedListItem* FromData(const void* Data)
  {
    return reinterpret_cast<TSharedListItem*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(Data)) -
                                              HeaderSize);
  }
};
static_assert(sizeof(TSharedListItem) == TSharedListItem::HeaderSize);

enum TSharedListMessageKind : uint8_t
{
  mkAdd = 0,
  mkDelete = 1,
  mkRelease = 2,
  mkReplace = 3,
};

// One block of the manager's cell pool. ItemId is the id Item had when the
// cell was filled: an item may be recycled under a new id while a cell that
// names it is still on its way, and the id keeps such a late cell from ever
// acting on the item's next life.
struct TSharedListMessage
{
  uint8_t Kind;
  int32_t ItemId;
  TSharedListItem* Item;       // for replace: the old item
  TSharedListItem* SecondItem; // replace only: the new item
};
static_assert(sizeof(TSharedListMessage) == 24);

} // namespace corvalin
