// First-in first-out queues on a ring that grows on demand. A queue may be
// given a maximum number of elements; at that maximum a push is refused
// instead of growing the ring. No locks: one thread at a time (the thread
// queues wrap TPointerQueue with a lock and events).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace corvalin
{

// The ring shared by every queue of this family.
template <typename T>
class TRingQueue
{
public:
  TRingQueue(int32_t InitialCapacity, int32_t MaxCount)
      : FCapacity(InitialCapacity < 1 ? 1 : InitialCapacity), FMaxCount(MaxCount < 0 ? -1 : MaxCount),
        FItems(std::make_unique_for_overwrite<T[]>(static_cast<size_t>(FCapacity)))
  {
    // A slot is read only after a push wrote it, so the ring is not zeroed:
    // a tunnel group's class queues reserve rings of thousands of slots, and
    // zeroing them made every group creation touch every page.
  }
  TRingQueue(const TRingQueue&) = delete;
  TRingQueue& operator=(const TRingQueue&) = delete;

  int32_t Count() const { return FCount; }
  int32_t Capacity() const { return FCapacity; }
  int32_t Head() const { return FHead; }
  int32_t Tail() const { return FTail; }
  int32_t MaxCount() const { return FMaxCount; }
  bool IsEmpty() const { return FCount == 0; }

protected:
  template <typename U>
  bool PushItem(U&& Item)
  {
    if (FMaxCount != -1 && FCount >= FMaxCount)
      return false;
    FItems[FTail] = std::forward<U>(Item);
    FTail = FTail + 1 == FCapacity ? 0 : FTail + 1;
    ++FCount;
    if (FTail == FHead)
      Grow();
    return true;
  }

  bool PopItem(T& Item)
  {
    if (FCount < 1)
      return false;
    Item = std::move(FItems[FHead]); // a text slot lets go of its text at once
    FHead = FHead + 1 == FCapacity ? 0 : FHead + 1;
    --FCount;
    return true;
  }

  const T& HeadItem() const { return FItems[FHead]; }

  void ClearRing()
  {
    FHead = 0;
    FTail = 0;
    FCount = 0;
  }

private:
  // Runs on the push that filled the ring (Tail = Head). Small rings grow by
  // 16 slots, larger ones by a quarter. The newer part (0 .. Tail-1) keeps its
  // indexes; the older part (Head .. end) moves to the end of the new ring.
  void Grow()
  {
    const int32_t oldCapacity = FCapacity;
    const int32_t newCapacity = oldCapacity <= 64 ? oldCapacity + 16 : oldCapacity + oldCapacity / 4;
    auto items = std::make_unique_for_overwrite<T[]>(static_cast<size_t>(newCapacity));
    for (int32_t i = 0; i < FTail; ++i)
      items[i] = std::move(FItems[i]);
    if (FHead != 0)
    {
      const int32_t shift = newCapacity - oldCapacity;
      for (int32_t i = oldCapacity - 1; i >= FHead; --i)
        items[i + shift] = std::move(FItems[i]);
      FHead += shift;
    }
    else
    {
      for (int32_t i = FTail; i < oldCapacity; ++i)
        items[i] = std::move(FItems[i]);
      FTail = oldCapacity;
    }
    FItems = std::move(items);
    FCapacity = newCapacity;
  }

  int32_t FCount = 0;
  int32_t FCapacity;
  int32_t FHead = 0;
  int32_t FTail = 0;
  int32_t FMaxCount;
  std::unique_ptr<T[]> FItems;
};

// A queue of untyped pointers. A null pointer is never queued: Pop and Peek
// answer null for an empty queue. Queued pointers are never freed by it.
class TPointerQueue : public TRingQueue<void*>
{
public:
  explicit TPointerQueue(int32_t InitialCapacity, int32_t MaxCount = -1)
      : TRingQueue(InitialCapacity, MaxCount)
  {
  }
  virtual ~TPointerQueue() = default;

  // The ring keeps its capacity.
  virtual void Clear() { ClearRing(); }
  // False, with no change, at the maximum count and for a null Item (which
  // Pop could not tell from emptiness).
  virtual bool Push(void* Item) { return Item != nullptr && PushItem(Item); }
  virtual void* Pop()
  {
    void* item = nullptr;
    PopItem(item);
    return item;
  }
  void* Peek() const { return IsEmpty() ? nullptr : HeadItem(); }
};

class TIntegerQueue : public TRingQueue<int32_t>
{
public:
  explicit TIntegerQueue(int32_t InitialCapacity, int32_t MaxCount = -1)
      : TRingQueue(InitialCapacity, MaxCount)
  {
  }

  bool Push(int32_t Item) { return PushItem(Item); }
  bool Pop(int32_t& Item) { return PopItem(Item); }
  void Clear() { ClearRing(); }
};

// Queues of texts and of byte strings: both are std::string here (no code
// page conversion exists); two classes keep the two uses apart.
template <typename Tag>
class TStringRingQueue : public TRingQueue<std::string>
{
public:
  explicit TStringRingQueue(int32_t InitialCapacity, int32_t MaxCount = -1)
      : TRingQueue(InitialCapacity, MaxCount)
  {
  }

  bool Push(std::string Item) { return PushItem(std::move(Item)); }
  // False and an empty Item when the queue is empty.
  bool Pop(std::string& Item)
  {
    Item.clear();
    return PopItem(Item);
  }
};

struct TAnsiStringTag;
struct TRawByteStringTag;
using TAnsiStringQueue = TStringRingQueue<TAnsiStringTag>;
using TRawByteStringQueue = TStringRingQueue<TRawByteStringTag>;

} // namespace corvalin
