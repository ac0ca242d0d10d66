// The process's bulk bonding socket threads: one reader and one writer per
// processor (processor 1 is left to the routing core when there are more),
// each pinned to its processor. Every connected tunnel is given the least
// used reader and writer, and all of its bulk connections use them.
// Use counts change on the routing core thread only.
#pragma once

#include "bonding/bulkbondingmanager.h"
#include "bonding/bulksocketreader.h"
#include "bonding/bulksocketwriter.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace corvalin
{

class TBulkBondingSocketProcessorPool
{
public:
  // Starts the threads.
  explicit TBulkBondingSocketProcessorPool(int32_t ProcessorCount,
                                           const TClockSource& Clock = TClockSource::Real());
  // Stops every thread and waits for it.
  ~TBulkBondingSocketProcessorPool();
  TBulkBondingSocketProcessorPool(const TBulkBondingSocketProcessorPool&) = delete;
  TBulkBondingSocketProcessorPool& operator=(const TBulkBondingSocketProcessorPool&) = delete;

  // The least used of each (the first of equals), counted one use more.
  void AssignProcessors(TBulkBondingSocketReader*& Reader, TBulkBondingSocketWriter*& Writer);
  void ReleaseProcessors(TBulkBondingSocketReader* Reader, TBulkBondingSocketWriter* Writer);

  int32_t ProcessorCount() const { return FProcessorCount; }
  size_t Size() const { return FReaders.size(); }
  TBulkBondingSocketReader& Reader(size_t Index) { return *FReaders[Index].Thread; }
  TBulkBondingSocketWriter& Writer(size_t Index) { return *FWriters[Index].Thread; }
  int32_t ReaderUses(size_t Index) const { return FReaders[Index].Uses; }
  int32_t WriterUses(size_t Index) const { return FWriters[Index].Uses; }

private:
  template <class T>
  struct TUsed
  {
    std::unique_ptr<T> Thread;
    int32_t Uses = 0;
  };
  template <class T>
  static T* LeastUsed(std::vector<TUsed<T>>& List);
  template <class T>
  static void Unuse(std::vector<TUsed<T>>& List, const T* Thread);

  const int32_t FProcessorCount;
  std::vector<TUsed<TBulkBondingSocketReader>> FReaders;
  std::vector<TUsed<TBulkBondingSocketWriter>> FWriters;
};

// The reader and writer of one tunnel, taken from the pool for as long as
// the tunnel's manager lives.
class TBulkTunnelSocketThreads final : public TBulkSocketThreads
{
public:
  explicit TBulkTunnelSocketThreads(TBulkBondingSocketProcessorPool& Pool);
  ~TBulkTunnelSocketThreads() override;
  TBulkTunnelSocketThreads(const TBulkTunnelSocketThreads&) = delete;
  TBulkTunnelSocketThreads& operator=(const TBulkTunnelSocketThreads&) = delete;

  void AddToReader(TCustomBulkConnection& Connection) override { FReader->AddConnection(Connection); }
  void AddToWriter(TCustomBulkConnection& Connection) override { FWriter->AddConnection(Connection); }
  void WakeWriter() override { FWriter->Wake(); }
  TBulkBondingSocketReader& Reader() { return *FReader; }
  TBulkBondingSocketWriter& Writer() { return *FWriter; }

private:
  TBulkBondingSocketProcessorPool& FPool;
  TBulkBondingSocketReader* FReader = nullptr;
  TBulkBondingSocketWriter* FWriter = nullptr;
};

} // namespace corvalin
