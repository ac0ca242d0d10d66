// The thread behind the log: callers only take a pooled entry and queue it;
// this thread hands each entry, in queue order, to the log's entry handler,
// which keeps or releases it, and refills the pool between entries.
#pragma once

#include "foundation/logentry.h"
#include "foundation/threadmemorycachemanager.h"
#include "foundation/threadqueues.h"
#include "foundation/vthread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

namespace corvalin
{

class TLoggingThread final : public TVThread
{
public:
  // Owns the entry from the call on: keeps it or gives it to ReleaseEntry.
  using TEntryHandler = std::function<void(TLogEntry* Entry)>;
  // Runs after every wait for an entry, whether one came or not, once the
  // entries queued by then (at most BatchLimit) were handled.
  using TIdleHook = std::function<void()>;

  static constexpr uint32_t PopTimeout = 100; // ms
  static constexpr int32_t QueueCapacity = 64;
  static constexpr int32_t BatchLimit = 64;
  static constexpr uint32_t PoolItemsPerChunk = 64;
  // The spare entries are all a thread that must not wait (the routing core)
  // can log with until this thread catches up: a hub joining a few dozen
  // channels at once logs a few lines per channel while this thread may be
  // starved of CPU, and the handshake threads take from the same spares. Ten
  // spares lost the join lines of a storm, 128 still lost a dozen nodes' on
  // two busy cores; 512 of about 280 bytes cost 140 KB.
  static constexpr int32_t PoolLowWater = 512;
  static constexpr int32_t PoolHighWater = 1024;
  // Nice levels above the thread that starts it, where the process may
  // raise it (five weigh about three times as much on a shared CPU).
  static constexpr int NiceSteps = 5;

  // Constructed suspended, like every thread; Start it once the handlers'
  // object is complete.
  TLoggingThread(TEntryHandler Handler, TIdleHook Idle);
  // Stops the thread; entries still queued are discarded with the pool.
  ~TLoggingThread() override;

  // Terminates the thread and waits until it has ended.
  void Stop();

  // Any thread: copies the severity and the first 255 bytes of the message
  // into a pooled entry and queues it. When the pool stays empty for its
  // timeout (10000 ms) the message is dropped.
  void Post(TLogSeverity Severity, std::string_view Message);
  // Any thread: Post without any wait; false when no entry was free, and the
  // line is counted as lost. Once entries are free again this thread logs
  // how many lines were lost.
  bool TryPost(TLogSeverity Severity, std::string_view Message);
  uint64_t LostLines() const { return FLost.load(std::memory_order_relaxed); }
  // Any thread: gives an entry back to the pool.
  void ReleaseEntry(TLogEntry* Entry);
  // Any thread but this one: waits up to TimeoutMs until every entry queued
  // before the call has been handed to the handler. False on time-out.
  bool WaitUntilHandled(uint32_t TimeoutMs);

protected:
  void Execute() override;

private:
  TLogEntry* TakeEntry();
  void Queue(TLogEntry* Entry, TLogSeverity Severity, std::string_view Message);
  void ReportLostLines();

  TEntryHandler FHandler;
  TIdleHook FIdle;
  TThreadMemoryCacheManager FPool;
  TWaitableThreadPointerQueue FQueue;
  std::atomic<uint64_t> FPosted{0};
  std::atomic<uint64_t> FHandled{0};
  std::atomic<uint64_t> FLost{0};
  uint64_t FLostReported = 0; // this thread only
};

} // namespace corvalin
