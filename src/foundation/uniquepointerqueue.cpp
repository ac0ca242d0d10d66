/*
 * Pairs the base queue with a dictionary of the pointers waiting in it, so a duplicate is found by
 * lookup; Push, Pop and Clear must change both together.
 */
#include "foundation/uniquepointerqueue.h"

namespace corvalin
{

TUniquePointerQueue::TUniquePointerQueue(int32_t InitialCapacity, int32_t MaxCount)
    : TPointerQueue(InitialCapacity, MaxCount)
{
}

void TUniquePointerQueue::Clear()
{
  TPointerQueue::Clear();
  FMembers.Clear();
}

bool TUniquePointerQueue::Push(void* Item)
{
  if (Contains(Item))
    return false;
  if (!TPointerQueue::Push(Item))
    return false;
  FMembers.Add(Item, Item);
  return true;
}

void* TUniquePointerQueue::Pop()
{
  void* item = TPointerQueue::Pop();
  if (item != nullptr)
    FMembers.Remove(item);
  return item;
}

} // namespace corvalin
