#include "foundation/priorityqueue.h"

#include <cstdlib>
#include <new>

namespace corvalin {

namespace {

constexpr size_t NodeBlockSize = (sizeof(TPriorityQueueNode) + 15) / 16 * 16;
constexpr size_t NodeChunkSize = 4096 - 16;

} // namespace

TPriorityQueueMemoryCacheManager::TPriorityQueueMemoryCacheManager() : FCacheName("PriorityQueueNodeCache")
{
}

TPriorityQueueMemoryCacheManager::~TPriorityQueueMemoryCacheManager()
{
  for (void* Chunk : FChunks)
    std::free(Chunk);
}

void TPriorityQueueMemoryCacheManager::AddChunk()
{
  void* Chunk = std::aligned_alloc(16, (NodeChunkSize + 15) / 16 * 16);
  if (!Chunk)
    throw std::bad_alloc();
  FChunks.push_back(Chunk);
  // Pushed in address order, so the highest block goes out first.
  auto* Bytes = static_cast<unsigned char*>(Chunk);
  for (size_t Offset = 0; Offset + NodeBlockSize <= NodeChunkSize; Offset += NodeBlockSize) {
    auto* Block = reinterpret_cast<TFreeBlock*>(Bytes + Offset);
    Block->Next = FFreeList;
    FFreeList = Block;
    ++FFreeCount;
  }
}

void* TPriorityQueueMemoryCacheManager::Alloc()
{
  if (!FFreeList)
    AddChunk();
  TFreeBlock* Block = FFreeList;
  FFreeList = Block->Next;
  --FFreeCount;
  return Block;
}

void TPriorityQueueMemoryCacheManager::Release(void* Block)
{
  if (!Block)
    return;
  auto* Free = static_cast<TFreeBlock*>(Block);
  Free->Next = FFreeList;
  FFreeList = Free;
  ++FFreeCount;
}

uint32_t TPriorityQueueMemoryCacheManager::GetFreeBytes() const
{
  return FFreeCount * static_cast<uint32_t>(NodeBlockSize);
}

TPriorityQueue::TPriorityQueue(TPriorityQueueCompare Compare, void* UserData,
  TPriorityQueueMemoryCacheManager* NodeCache)
  : FCompare(Compare), FUserData(UserData)
{
  if (!NodeCache) {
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
  Node->HeapIndex = static_cast<uint32_t>(FHeap.size());
  FHeap.push_back(Node);
  if (FHeap.size() > 1)
    SiftUp(Node);
  return Node;
}

void* TPriorityQueue::Pop()
{
  if (FHeap.empty())
    return nullptr;
  TPriorityQueueNode* Top = FHeap.front();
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
  const uint32_t Index = Node->HeapIndex;
  TPriorityQueueNode* Last = FHeap.back();
  FHeap.pop_back();
  FNodeCache->Release(Node);
  if (Last == Node)
    return; // it was the last entry: nothing moves
  Place(Last, Index);
  UpdatePosition(Last);
}

void TPriorityQueue::UpdatePosition(TPriorityQueueNode* Node)
{
  if (!Owns(Node))
    return;
  const uint32_t Index = Node->HeapIndex;
  if (Index > 0 && FCompare(FUserData, Node->Value, FHeap[(Index - 1) / 2]->Value) > 0)
    SiftUp(Node);
  else
    SiftDown(Node);
}

// An entry never passes an equal one on its way up.
void TPriorityQueue::SiftUp(TPriorityQueueNode* Node)
{
  uint32_t Index = Node->HeapIndex;
  while (Index > 0) {
    const uint32_t Parent = (Index - 1) / 2;
    if (FCompare(FUserData, Node->Value, FHeap[Parent]->Value) <= 0)
      break;
    Place(FHeap[Parent], Index);
    Index = Parent;
  }
  Place(Node, Index);
}

// The left child wins a tie between children, and an entry stops above an
// equal child.
void TPriorityQueue::SiftDown(TPriorityQueueNode* Node)
{
  const size_t Size = FHeap.size();
  size_t Index = Node->HeapIndex;
  size_t Child = 2 * Index + 1;
  while (Child < Size) {
    if (Child + 1 < Size && FCompare(FUserData, FHeap[Child]->Value, FHeap[Child + 1]->Value) < 0)
      ++Child;
    if (FCompare(FUserData, Node->Value, FHeap[Child]->Value) >= 0)
      break;
    Place(FHeap[Child], static_cast<uint32_t>(Index));
    Index = Child;
    Child = 2 * Index + 1;
  }
  Place(Node, static_cast<uint32_t>(Index));
}

void TPriorityQueue::Clear()
{
  for (TPriorityQueueNode* Node : FHeap)
    FNodeCache->Release(Node);
  FHeap.clear();
}

} // namespace corvalin
