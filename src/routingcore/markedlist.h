// A list of the items a loop's steps visit: only those that may have work.
// An item is marked when something may have given it work and stays listed
// until a prune finds it without; a removed item's entry is emptied at once,
// so indexes held by a walk stay valid. Flag is the item's own "listed" mark,
// so the list never holds an item twice.
//
// One thread only. Room reserved for every item means marking allocates
// nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace corvalin
{

template <class TItem, bool TItem::*Flag>
class TMarkedList
{
public:
  // Room for Items entries (and the emptied ones of a pass's removals).
  void Reserve(size_t Items)
  {
    if (FItems.capacity() < Items + Spare)
      FItems.reserve(Items + Spare);
  }
  // Marked: listed (once) until a prune finds it without work.
  void Mark(TItem& Item)
  {
    if (Item.*Flag)
      return;
    Item.*Flag = true;
    FItems.push_back(&Item);
  }
  void Remove(TItem& Item)
  {
    if (!(Item.*Flag))
      return;
    Item.*Flag = false;
    const auto it = std::find(FItems.begin(), FItems.end(), &Item);
    if (it != FItems.end())
      *it = nullptr;
  }
  // Entries, an emptied one is null; walks go by index, and entries marked
  // during a walk are appended behind it.
  size_t Size() const { return FItems.size(); }
  TItem* At(size_t Index) const { return FItems[Index]; }
  // Keeps, in their order, the entries for which Keep answers true; the
  // others lose their mark.
  template <class TKeep>
  void Prune(TKeep Keep)
  {
    size_t kept = 0;
    for (size_t i = 0; i < FItems.size(); ++i)
    {
      TItem* item = FItems[i];
      if (item == nullptr)
        continue;
      if (Keep(*item))
        FItems[kept++] = item;
      else
        item->*Flag = false;
    }
    FItems.resize(kept);
  }

private:
  static constexpr size_t Spare = 64;
  std::vector<TItem*> FItems;
};

} // namespace corvalin
