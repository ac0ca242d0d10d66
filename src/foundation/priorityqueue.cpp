#include "foundation/priorityqueue.h"

namespace corvalin
{

TPriorityQueueMemoryCacheManager::TPriorityQueueMemoryCacheManager()
    : TMemoryCacheManager(sizeof(TPriorityQueueNode), 64)
{
  SetName("PriorityQueueNodeCache");
}

TPriorityQueue::TPriorityQueue(TPriorityQueueCompare Compare, void* UserData, TMemoryCacheManager* NodeCache)
    : FCompare(Compare), FUserData(UserData)
{
  if (!NodeCache)
  {
    FOwnNodeCache = std::make_unique<TPriorityQueueMemoryCacheManager>();
    NodeCache = FOwnNodeCache.get();
  }
  FNodeCache = NodeCache;
}

TPriorityQueue::~TPriorityQueue()
{
  Clear();
}

TPriorityQueueNode* TPriorityQueue::Push(void* Value)
{
  if (!Value)
    return nullptr;
  auto* Node = static_cast<TPriorityQueueNode*>(FNodeCache->Alloc());
  Node->Value = Value;
  const size_t Index = FHeap.size();
  FHeap.push_back({Value, Node});
  if (Index > 0)
    SiftUp(FHeap[Index], Index);
  else
    Node->HeapIndex = 0;
  return Node;
}

void* TPriorityQueue::Pop()
{
  if (FHeap.empty())
    return nullptr;
  TPriorityQueueNode* Top = FHeap.front().Node;
  void* Value = Top->Value;
  TakeOut(Top);
  return Value;
}

void* TPriorityQueue::Remove(TPriorityQueueNode* Node)
{
  if (!Owns(Node))
    return nullptr;
  void* Value = Node->Value;
  TakeOut(Node);
  return Value;
}

void TPriorityQueue::TakeOut(TPriorityQueueNode* Node)
{
  const size_t Index = Node->HeapIndex;
  const TSlot Last = FHeap.back();
  FHeap.pop_back();
  FNodeCache->Release(Node);
  if (Last.Node == Node)
    return; // it was the last entry: nothing moves
  Place(FHeap.data(), Last, Index);
  UpdatePosition(Last.Node);
}

void TPriorityQueue::UpdatePosition(TPriorityQueueNode* Node)
{
  if (!Owns(Node))
    return;
  const size_t Index = Node->HeapIndex;
  const TSlot Slot{Node->Value, Node};
  if (Index > 0 && FCompare(FUserData, Slot.Value, FHeap[(Index - 1) / 2].Value) > 0)
    SiftUp(Slot, Index);
  else
    SiftDown(Slot, Index);
}

// An entry never passes an equal one on its way up. The array and the
// comparison are held in locals: the compiler cannot know that the owner's
// comparison leaves them alone, and would reload them after every call.
void TPriorityQueue::SiftUp(TSlot Slot, size_t Index)
{
  TSlot* const Heap = FHeap.data();
  const TPriorityQueueCompare Compare = FCompare;
  void* const UserData = FUserData;
  while (Index > 0)
  {
    const size_t Parent = (Index - 1) / 2;
    if (Compare(UserData, Slot.Value, Heap[Parent].Value) <= 0)
      break;
    Place(Heap, Heap[Parent], Index);
    Index = Parent;
  }
  Place(Heap, Slot, Index);
}

// The left child wins a tie between children, and an entry stops above an
// equal child.
void TPriorityQueue::SiftDown(TSlot Slot, size_t Index)
{
  TSlot* const Heap = FHeap.data();
  const size_t Size = FHeap.size();
  const TPriorityQueueCompare Compare = FCompare;
  void* const UserData = FUserData;
  size_t Child = 2 * Index + 1;
  while (Child < Size)
  {
    // Which child rises is a coin toss for random keys: taken without a
    // branch the processor would mispredict half the time.
    if (Child + 1 < Size)
      Child += static_cast<size_t>(Compare(UserData, Heap[Child].Value, Heap[Child + 1].Value) < 0);
    if (Compare(UserData, Slot.Value, Heap[Child].Value) >= 0)
      break;
    Place(Heap, Heap[Child], Index);
    Index = Child;
    Child = 2 * Index + 1;
  }
  Place(Heap, Slot, Index);
}

void TPriorityQueue::Clear()
{
  for (const TSlot& Slot : FHeap)
    FNodeCache->Release(Slot.Node);
  FHeap.clear();
}

} // namespace corvalin
