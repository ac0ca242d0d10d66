/*
 * Runs reader and writer threads in pairs and hands each tunnel the reader and the writer with the
 * fewest uses. A tunnel's TBulkTunnelSocketThreads takes them on construction and gives them back
 * on destruction, so it must be gone before the pool is. The counts are plain integers without a
 * lock.
 */
#include "bonding/bulksocketprocessorpool.h"

namespace corvalin
{

TBulkBondingSocketProcessorPool::TBulkBondingSocketProcessorPool(int32_t ProcessorCount,
                                                                 const TClockSource& Clock)
    : FProcessorCount(ProcessorCount < 1 ? 1 : ProcessorCount)
{
  // A count of 4 makes pairs for processors 0, 2 and 3, so Size() is 3 and a list position is not
  // a processor index; a count of 1 makes one unpinned pair.
  const bool pin = FProcessorCount > 1;
  for (int32_t index = 0; index < FProcessorCount; ++index)
  {
    // Processor 1 is the routing core's.
    if (index == 1 && pin)
      continue;
    FReaders.push_back({std::make_unique<TBulkBondingSocketReader>(index, pin, Clock), 0});
    FWriters.push_back({std::make_unique<TBulkBondingSocketWriter>(index, pin, Clock), 0});
    FReaders.back().Thread->Start();
    FWriters.back().Thread->Start();
  }
}

TBulkBondingSocketProcessorPool::~TBulkBondingSocketProcessorPool()
{
  // All are told to stop first, so they wind down side by side while the destructors below wait
  // for them one by one.
  for (auto& r : FReaders)
    r.Thread->Terminate();
  for (auto& w : FWriters)
    w.Thread->Terminate();
  FReaders.clear();
  FWriters.clear();
}

template <class T>
T* TBulkBondingSocketProcessorPool::LeastUsed(std::vector<TUsed<T>>& List)
{
  // Not null after the loop: the constructor adds the pair for index 0 whatever the count.
  TUsed<T>* best = nullptr;
  for (auto& u : List)
    if (best == nullptr || u.Uses < best->Uses)
      best = &u;
  ++best->Uses;
  return best->Thread.get();
}

template <class T>
void TBulkBondingSocketProcessorPool::Unuse(std::vector<TUsed<T>>& List, const T* Thread)
{
  for (auto& u : List)
    if (u.Thread.get() == Thread && u.Uses > 0)
      --u.Uses;
}

void TBulkBondingSocketProcessorPool::AssignProcessors(TBulkBondingSocketReader*& Reader,
                                                       TBulkBondingSocketWriter*& Writer)
{
  Reader = LeastUsed(FReaders);
  Writer = LeastUsed(FWriters);
}

void TBulkBondingSocketProcessorPool::ReleaseProcessors(TBulkBondingSocketReader* Reader,
                                                        TBulkBondingSocketWriter* Writer)
{
  Unuse(FReaders, Reader);
  Unuse(FWriters, Writer);
}

TBulkTunnelSocketThreads::TBulkTunnelSocketThreads(TBulkBondingSocketProcessorPool& Pool) : FPool(Pool)
{
  FPool.AssignProcessors(FReader, FWriter);
}

TBulkTunnelSocketThreads::~TBulkTunnelSocketThreads()
{
  FPool.ReleaseProcessors(FReader, FWriter);
}

} // namespace corvalin
