// A binary heap of pointers in an order the owner defines. Every push returns
// the entry's node as a handle, so the owner can remove the entry or move it
// after its priority changed without searching. Nodes come from a block pool,
// the heap's own or one shared by many heaps of the same thread.
//
// Not thread-safe: a heap, and a shared pool with all its heaps, belong to
// one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/memorycachemanager.h"

namespace corvalin
{

// Greater than 0: A belongs nearer the top than B; 0: equal.
using TPriorityQueueCompare = int32_t (*)(void* UserData, void* A, void* B);

struct TPriorityQueueNode
{
  void* Value;        // never null
  uint32_t HeapIndex; // position in the heap
};

// The pool of node blocks, named "PriorityQueueNodeCache"; one may be shared
// by all heaps of a thread.
class TPriorityQueueMemoryCacheManager : public TMemoryCacheManager
{
public:
  TPriorityQueueMemoryCacheManager();
};

class TPriorityQueue
{
public:
  // Without a NodeCache the heap creates and frees its own.
  TPriorityQueue(TPriorityQueueCompare Compare, void* UserData, TMemoryCacheManager* NodeCache = nullptr);
  // Releases every node still in the heap.
  virtual ~TPriorityQueue();
  TPriorityQueue(const TPriorityQueue&) = delete;
  TPriorityQueue& operator=(const TPriorityQueue&) = delete;

  // The entry's handle; null (and nothing pushed) for a null value, which
  // could not be told from an empty heap.
  virtual TPriorityQueueNode* Push(void* Value);
  // The top value, null when empty.
  virtual void* Pop();
  // The node's value; null when the node is not an entry of this heap.
  virtual void* Remove(TPriorityQueueNode* Node);
  // After the owner changed what Compare says about the node's value.
  void UpdatePosition(TPriorityQueueNode* Node);

  void* PeekValue() const { return FHeap.empty() ? nullptr : FHeap.front().Value; }
  int32_t Count() const { return static_cast<int32_t>(FHeap.size()); }
  void Clear();

private:
  // Each slot carries its node's value too, so that comparisons read the
  // array only and never the scattered nodes.
  struct TSlot
  {
    void* Value;
    TPriorityQueueNode* Node;
  };

  bool Owns(const TPriorityQueueNode* Node) const
  {
    return Node && Node->HeapIndex < FHeap.size() && FHeap[Node->HeapIndex].Node == Node;
  }
  static void Place(TSlot* Heap, const TSlot& Slot, size_t Index)
  {
    Heap[Index] = Slot;
    Slot.Node->HeapIndex = static_cast<uint32_t>(Index);
  }
  void SiftUp(TSlot Slot, size_t Index);
  void SiftDown(TSlot Slot, size_t Index);
  // Drops Node from the heap and releases it, filling the hole from the end.
  void TakeOut(TPriorityQueueNode* Node);

  TPriorityQueueCompare FCompare;
  void* FUserData;
  std::vector<TSlot> FHeap;
  std::unique_ptr<TMemoryCacheManager> FOwnNodeCache;
  TMemoryCacheManager* FNodeCache;
};

} // namespace corvalin
