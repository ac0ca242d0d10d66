// A max-heap of untyped entries ordered by a virtual comparison, stored
// 1-based (slot 0 is a null placeholder) so that parent and children are
// index halves and doubles. Under the channel heaps and the retransmission
// candidate queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvalin
{

class TBinaryHeap
{
public:
  explicit TBinaryHeap(int32_t Capacity = 16);
  virtual ~TBinaryHeap() = default;
  TBinaryHeap(const TBinaryHeap&) = delete;
  TBinaryHeap& operator=(const TBinaryHeap&) = delete;

  // Positive when A belongs above B.
  virtual int32_t Compare(void* A, void* B) const = 0;
  virtual void Clear();
  void Push(void* Entry);
  // The top entry or null.
  void* Pop();
  void* Peek() const { return GetCount() > 0 ? FList[1] : nullptr; }
  int32_t GetCount() const { return static_cast<int32_t>(FList.size()) - 1; }
  // Storage order, 1..GetCount().
  void* Entry(int32_t Index) const { return FList[static_cast<size_t>(Index)]; }
  // The entry at Index (storage order) now belongs higher than it did: it
  // climbs to its place. Entries behind Index keep theirs, so a walk in
  // storage order may raise one entry after the other.
  void Raised(int32_t Index) { SiftUp(static_cast<size_t>(Index)); }
  // Takes out every entry for which Drop(entry) is true (Drop may free it)
  // and puts the rest back in order, in place; returns how many went.
  template <typename TDrop>
  int32_t RemoveWhere(TDrop&& Drop)
  {
    size_t Kept = 1;
    for (size_t I = 1; I < FList.size(); ++I)
      if (!Drop(FList[I]))
        FList[Kept++] = FList[I];
    const int32_t Removed = static_cast<int32_t>(FList.size() - Kept);
    FList.resize(Kept);
    for (size_t I = 2; I < Kept; ++I)
      SiftUp(I);
    return Removed;
  }

private:
  void SiftUp(size_t Index);
  std::vector<void*> FList;
};

} // namespace corvalin
