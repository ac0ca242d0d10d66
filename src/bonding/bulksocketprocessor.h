// What the bulk bonding socket reader ("BBReader") and writer ("BBWriter")
// share: a thread of its own with an edge-triggered epoll set, a queue of
// connections handed to it from any thread, the list of the connections it
// holds (one reference each, user buSocketReader or buSocketWriter) and the
// idle time-outs it runs once a second.
//
// The loop never throws, never allocates per packet (its lists are reserved
// for the directory's limit of connections) and never blocks on a socket:
// sockets are non-blocking and the only waits are the epoll wait and the
// queue wait, both bounded by a few milliseconds.
#pragma once

#include "bonding/bulkconnection.h"
#include "foundation/monotonicclock.h"
#include "foundation/threadqueues.h"
#include "foundation/vthread.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

// At most this many events per epoll wait, one above the directory's limit.
inline constexpr int32_t BulkEpollEvents = 8129;

// Whether a connection in State, idle for IdleTicks (100 ms units), times
// out: a handshake after 10 s, an established connection after 600 s, one
// half closed after 360 s or 5 s once a reset was seen.
bool BulkStateTimedOut(TBulkConnectionState State, bool SawReset, int64_t IdleTicks);

// What a socket thread counted; read from any thread.
struct TBulkSocketThreadCounters
{
  std::atomic<uint64_t> Added{0};
  std::atomic<uint64_t> Removed{0};
  std::atomic<uint64_t> TimedOut{0};
  std::atomic<uint64_t> Bytes{0};     // read from or written into the sockets
  std::atomic<uint64_t> Throttled{0}; // read steps that found no budget
  std::atomic<uint64_t> EpollFailed{0};
  std::atomic<uint64_t> AcceptsDeferred{0}; // accepts that waited for the kernel's backlog
};

class TBulkBondingSocketProcessor : public TVThread
{
public:
  // Pin: run on processor ProcessorIndex only.
  TBulkBondingSocketProcessor(std::string ClassName, std::string LogTag, int32_t ProcessorIndex, bool Pin,
                              const TClockSource& Clock);
  ~TBulkBondingSocketProcessor() override;
  // Terminates the loop and waits for it; what the thread still held or had
  // queued is let go on its way out. Derived classes call it from their
  // destructors, before their own members go.
  void Stop();

  // Any thread: takes this thread's reference and queues the connection;
  // nothing happens when the reference cannot be had.
  virtual void AddConnection(TCustomBulkConnection& Connection);

  int32_t ProcessorIndex() const { return FProcessorIndex; }
  bool Pinned() const { return FPin; }
  // Connections held (queued ones not yet taken included).
  int32_t HeldCount() const { return FHeldCount.load(std::memory_order_acquire); }
  const TBulkSocketThreadCounters& Counters() const { return FCounters; }
  const std::string& LogTag() const { return FLogTag; }

protected:
  void Execute() final;
  // The thread's loop until Terminated.
  virtual void Run() = 0;
  // Own thread: stops watching the connection and lets it go.
  virtual void RemoveConnection(TCustomBulkConnection* Connection) = 0;
  virtual uint32_t User() const = 0;
  // On the thread, before the loop.
  virtual void OnStart() {}

  // The next connection handed over, null when none.
  TCustomBulkConnection* PopNew();
  // While the thread holds nothing: waits in 250 ms slices until a
  // connection is queued or the thread is told to stop; false then.
  bool WaitWhileIdle();
  // Keeps the connection in the held list.
  void Hold(TCustomBulkConnection* Connection);
  // Takes it off the held list and releases this thread's reference.
  void LetGo(TCustomBulkConnection* Connection);
  int32_t& SlotOf(TCustomBulkConnection* Connection);
  // False (counted, logged rate-limited) when epoll refused.
  bool Watch(int32_t Operation, TCustomBulkConnection* Connection, epoll_event* Event);
  void Unwatch(TCustomBulkConnection* Connection);
  // The idle time-outs, at most once a second.
  void Maintain();

  const std::string FLogTag;
  const int32_t FProcessorIndex;
  const bool FPin;
  const TClockSource& FClock;
  int32_t FEpoll = -1;
  std::vector<TCustomBulkConnection*> FHeld;
  std::vector<epoll_event> FEvents;
  TBulkSocketThreadCounters FCounters;

private:
  TWaitableThreadPointerQueue FNew{256};
  std::atomic<int32_t> FHeldCount{0};
  int64_t FLastMaintenanceTick = 0;
  int64_t FLastEpollLog = -1000;
};

} // namespace corvalin
