#include "foundation/uniquepointerqueue.h"

namespace corvalin {

TUniquePointerQueue::TUniquePointerQueue(int32_t InitialCapacity, int32_t MaxCount)
  : TPointerQueue(InitialCapacity, MaxCount)
{
  FMembers.reserve(static_cast<size_t>(Capacity()));
}

void TUniquePointerQueue::Clear()
{
  TPointerQueue::Clear();
  FMembers.clear();
}

bool TUniquePointerQueue::Push(void* Item)
{
  if (FMembers.count(Item) != 0)
    return false;
  if (!TPointerQueue::Push(Item))
    return false;
  FMembers.insert(Item);
  return true;
}

void* TUniquePointerQueue::Pop()
{
  void* item = TPointerQueue::Pop();
  if (item != nullptr)
    FMembers.erase(item);
  return item;
}

} // namespace corvalin
