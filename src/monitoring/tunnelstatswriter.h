// The statistics stream writer: keeps the most recent value of every name
// that tunnels, channels and the router's periodic job post, and writes each
// change to the monitoring clients that watch its object (lines of
// tunnelstatsconnection.h). A client that joins late first gets every value
// already known for its object.
//
// Posting threads only take a free 452-byte block (waiting at most
// PostWaitMs when the writer falls behind, then the message is dropped and
// counted) and queue it; the HTTP thread only queues a new connection.
// A thread that posts thousands of values at once (the statistics feed)
// fills batches of BatchMessages blocks instead: one hand-over and at most
// one wake of the writer per batch rather than per value. Store,
// connections and sockets belong to the writer thread alone.
//
// Bounds: FreeBuffers blocks and FreeBatches batches in flight, StoreLimit
// names in the store (new names beyond it are dropped and counted),
// ConnectionLimit clients (a connection beyond it is closed at once and
// logged), IdTableLimit entries in the clients' id tables together (a
// client that would pass it is closed and logged).
#pragma once

#include "foundation/monotonicclock.h"
#include "foundation/randomgenerator.h"
#include "foundation/threadqueues.h"
#include "foundation/vthread.h"
#include "monitoring/tunnelstatsconnection.h"
#include "monitoring/tunnelstatsmessage.h"
#include "tunnels/tunnelenvironment.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvalin
{

class TRouteRegistry;

class TTunnelStatsOutputV2Writer : public TVThread, public ITunnelStatisticsStream
{
public:
  static constexpr int32_t FreeBuffers = 100;
  static constexpr uint32_t DefaultPostWaitMs = 5000;
  static constexpr size_t StoreLimit = 65536;
  static constexpr size_t ConnectionLimit = 256;
  static constexpr int32_t BatchMessages = 128;
  static constexpr int32_t FreeBatches = 4;
  // Sixteen clients of an object as large as the whole store: 4 MB.
  static constexpr size_t IdTableLimit = 16 * StoreLimit;

  struct TMessageBatch;

  // A batch waits this long for a free one, not the single posts' wait: the
  // statistics feed runs every 100 ms on the scheduler's thread, and its
  // next run brings fresher values anyway.
  static constexpr uint32_t DefaultBatchWaitMs = 20;

  // One thread's run of posts, handed over BatchMessages at a time; the
  // rest goes at Flush or at the end. When no batch becomes free within
  // MaxWaitMs, the run's remaining messages are counted lost without
  // waiting again until Flush.
  class TBatch
  {
  public:
    explicit TBatch(TTunnelStatsOutputV2Writer& Writer, uint32_t MaxWaitMs = DefaultBatchWaitMs)
        : FWriter(Writer), FMaxWaitMs(MaxWaitMs)
    {
    }
    ~TBatch() { Flush(); }
    TBatch(const TBatch&) = delete;
    TBatch& operator=(const TBatch&) = delete;

    void Post(int32_t Kind, std::string_view Object, std::string_view Item, std::string_view Key,
              std::string_view Value);
    void Flush();

  private:
    TTunnelStatsOutputV2Writer& FWriter;
    const uint32_t FMaxWaitMs;
    TMessageBatch* FCurrent = nullptr;
    bool FStarved = false;
  };

  // Constructed suspended; Start runs it.
  explicit TTunnelStatsOutputV2Writer(const TClockSource& Clock = TClockSource::Real(),
                                      const TRandomSource& Random = TRandomSource::Real(),
                                      uint32_t PostWaitMs = DefaultPostWaitMs,
                                      size_t IdTableEntries = IdTableLimit);
  ~TTunnelStatsOutputV2Writer() override;

  // Any thread. False when no block became free within the wait: the
  // message is lost.
  bool PostMessage(int32_t Kind, std::string_view Object, std::string_view Item, std::string_view Key,
                   std::string_view Value);
  // The tunnels' side (kinds 1013, 1001, 1011).
  void PostValue(const std::string& Object, const std::string& Item, const std::string& Key,
                 const std::string& Value) override;
  void DeleteObject(const std::string& Object) override;
  void DeleteValue(const std::string& Object, const std::string& Item) override;

  // The HTTP module's hand-over, after it sent the response head: the writer
  // owns the socket from now on. Object is URL-encoded here.
  void AddMonitorConnection(const std::string& User, const std::string& Object,
                            std::unique_ptr<TBasicTCPSocket> Socket, int32_t Level, const std::string& Peer,
                            const std::string& Address, TStatsMonitorSession Session);

  uint64_t LostMessages() const { return FLostMessages.load(std::memory_order_relaxed); }
  uint64_t RefusedNames() const { return FRefusedNames.load(std::memory_order_relaxed); }
  uint64_t DroppedConnections() const { return FDroppedConnections.load(std::memory_order_relaxed); }
  // Entries of the clients' id tables together (what IdTableLimit bounds).
  size_t IdTableEntries() const { return FIdTableEntries.load(std::memory_order_relaxed); }
  // Any thread: a client watches Object now (or is being taken on).
  bool Watched(std::string_view Object) const;
  // Any thread: moves whenever the store may have lost a value a poster
  // sent (a deletion was posted, a message was lost). A poster that sends
  // only changed values starts over with all of them when it moved.
  uint64_t Forgetting() const
  {
    return FDeletions.load(std::memory_order_acquire) + FLostMessages.load(std::memory_order_acquire);
  }

protected:
  void Execute() override;

private:
  struct TRecord
  {
    std::string Object;
    std::string Item;
    std::string FullName;
    std::string Value;
    int32_t Kind;
    // Dense within the object and reused once the record is gone: the index
    // of the object's connections.
    uint32_t Id;
  };
  // The record numbers of one object.
  struct TIdPool
  {
    uint32_t Next = 0;
    std::vector<uint32_t> Free;
  };

  void AdoptConnections();
  void Replay(TTunnelStatsOutputV2writerConnection& Connection) const;
  void Process(const uint8_t* Block);
  // Waits for a free entry of Queue for at most MaxWaitMs.
  void* TakeFree(TWaitableThreadPointerQueue& Queue, uint32_t MaxWaitMs);
  TMessageBatch* BatchOf(void* Pointer) const;
  // Writer thread: what Watched answers.
  void Watch(const std::string& Object);
  void Unwatch(const std::string& Object);
  void SendStored(TTunnelStatsOutputV2writerConnection& Connection, const TRecord& Record) const;
  // Tells the watchers of Object that names beginning with Prefix are gone,
  // then removes Object's records (only Item's when given).
  void Delete(std::string_view Object, std::string_view Prefix, const std::string_view* Item);
  void RemoveRecords(std::string_view Object, const std::string_view* Item);
  void FlushAll();
  // The place of the record named Name (of that hash) in FRecords;
  // FRecords.size() when there is none.
  size_t FindRecord(const std::string& Name, size_t Hash);
  void CloseFailed();

  const TClockSource& FClock;
  const TRandomSource& FRandom;
  const uint32_t FPostWaitMs;
  std::unique_ptr<uint8_t[]> FBlocks;
  TWaitableThreadPointerQueue FFree{FreeBuffers};
  std::unique_ptr<TMessageBatch[]> FBatches;
  TWaitableThreadPointerQueue FFreeBatches{FreeBatches};
  TWaitableThreadPointerQueue FMessages{FreeBuffers + FreeBatches};
  TLockedThreadPointerQueue FNewConnections{16};
  // The writer thread's own.
  std::vector<std::unique_ptr<TTunnelStatsOutputV2writerConnection>> FConnections;
  std::vector<TRecord> FRecords;
  std::unordered_map<std::string, size_t> FIndex; // full name -> place in FRecords
  std::unordered_map<std::string, TIdPool> FIds;  // by object
  TStatsIdTables FIdTables;
  std::atomic<size_t> FIdTableEntries{0};
  // The statistics feed posts its names in the same order at every run: the
  // record after the last one found is tried before the index, so a run
  // costs a comparison per name instead of a hash. An idle feed posts only
  // the few figures that moved, a handful of records apart: the hashes of
  // the names, beside the records and in their order, let the records just
  // ahead be searched with one look at each name's hash, where the index
  // would miss the cache three or four times per name.
  size_t FNextGuess = 0;
  std::vector<size_t> FNameHashes;
  std::string FName;
  std::atomic<uint64_t> FLostMessages{0};
  std::atomic<uint64_t> FRefusedNames{0};
  std::atomic<uint64_t> FDroppedConnections{0};
  std::atomic<uint64_t> FDeletions{0};
  // The objects of the adopted connections, one entry per connection.
  mutable std::mutex FWatchLock;
  std::vector<std::string> FWatched;
  std::atomic<int32_t> FWatchers{0};
};

// The objects a client may watch: "tunnels" or "clients" (the routing
// targets of that kind, one per line, each ended by a line feed); empty for
// any other type.
std::string ListStatsMonitorObjects(TRouteRegistry& Registry, const std::string& Type);

} // namespace corvalin
