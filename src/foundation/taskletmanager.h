// The scheduler of all periodic and delayed work: methods registered with a
// start delay, an interval and a maximum deferral under CPU load, run by a
// small pool of worker threads. One main-loop thread keeps the timers, hands
// due tasklets to the workers and takes removals; every other thread reaches
// the scheduler only through three queues, so registering never blocks and
// never allocates (the record comes from a reserve the main loop refills).
#pragma once

#include "foundation/cpuusagemonitor.h"
#include "foundation/eventobject.h"
#include "foundation/memorycachemanager.h"
#include "foundation/monotonicclock.h"
#include "foundation/processwide.h"
#include "foundation/taskletmethod.h"
#include "foundation/threadqueues.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace corvalin
{

class TTaskletThread;

class ETooManyQueuedTasksException : public std::runtime_error
{
public:
  ETooManyQueuedTasksException() : std::runtime_error("No tasks available") {}
};

enum TTaskletCallKind : int32_t
{
  ckRemoval = 0,
  ckMethod = 1,
  ckBooleanMethod = 4,
  ckIntegerMethod = 6,
};

enum TTaskletState : uint8_t
{
  tsBlank = 0,
  tsNewOneShot = 2,
  tsOneShot = 3,
  tsNewPeriodic = 4,
  tsPeriodic = 5,
  tsRemoval = 6,
};

// One task record, from the scheduler's pool. At any time it is in exactly
// one place: the free reserve, the request queue, a timer heap, the ready
// queue, a worker, or the table of waiting removals.
struct TTaskletInfo
{
  void (*Code)() = nullptr; // the real signature follows from CallKind
  void* Object = nullptr;
  TTaskletClassNameFunc ClassName = nullptr;
  int32_t CallKind = ckRemoval;
  int32_t Argument = 0; // kind 4: 0 or 1
  int32_t InitialDelay = 0;
  int32_t Interval = 0;
  int32_t MaxDeferral = 0;
  int64_t Due = 0;
  uint8_t State = tsBlank;
  TEventObject* Event = nullptr;
  TTaskletCompletion Completion;
  TTaskletInfo* NextRemoval = nullptr; // further removals waiting for the same method

  TTaskletMethodKey Key() const
  {
    return {reinterpret_cast<uint64_t>(Code), reinterpret_cast<uint64_t>(Object)};
  }
};

class TTaskletManager
{
public:
  static constexpr int32_t WorkerCount = 4;
  // Blank records kept ready for registrations.
  static constexpr int32_t ReserveCount = 256;
  // No refill while the reserve and the due runs together hold this many.
  static constexpr int32_t BacklogLimit = 1024;
  // Deferrable runs wait while the daemon uses this much of all CPUs.
  static constexpr int32_t BusyPercentage = 90;
  static constexpr uint32_t IdleWait = 1000;
  // How often held-back runs look at the CPU load again.
  static constexpr uint32_t DeferredRecheckInterval = 10;
  static constexpr uint32_t RecordsPerChunk = 64;

  // Fills the reserve and starts the workers; the main loop is driven by a
  // TTaskletManagerMainloopThread or by calling MainLoopStep. Without a
  // monitor the daemon's own CPU use is measured.
  // The main loop reads the time and waits for requests on Clock; tests give
  // one that moves only when they say so.
  explicit TTaskletManager(const TClockSource& Clock = TClockSource::Real(),
                           std::unique_ptr<TCPUUsageMonitor> CPUMonitor = nullptr);
  // Stops and frees the workers (waiting for runs in progress) and releases
  // every remover that still waits. The main-loop thread must be gone.
  ~TTaskletManager();
  TTaskletManager(const TTaskletManager&) = delete;
  TTaskletManager& operator=(const TTaskletManager&) = delete;

  // Any thread. Interval <= 0 runs once; MaxDeferral <= 0 never holds the
  // run back. Raises ETooManyQueuedTasksException when the reserve is empty.
  void AddTask(const TTaskletMethod& Method, int32_t InitialDelay, int32_t Interval, int32_t MaxDeferral = 0,
               TEventObject* Event = nullptr, const TTaskletCompletion& Completion = {});
  void AddBooleanTask(const TBooleanTaskletMethod& Method, int32_t InitialDelay, int32_t Interval,
                      int32_t MaxDeferral, bool Argument, TEventObject* Event = nullptr,
                      const TTaskletCompletion& Completion = {});
  void AddIntegerTask(const TIntegerTaskletMethod& Method, int32_t InitialDelay, int32_t Interval,
                      int32_t MaxDeferral, int32_t Argument, TEventObject* Event = nullptr,
                      const TTaskletCompletion& Completion = {});

  // Any thread but the one driving the main loop. Returns once no run of the
  // method is scheduled or in progress and no registration of it will run
  // again. Raises like AddTask. Called from inside a run (or completion) of
  // the same method it cannot wait for its own end: the removal is queued
  // and that run is the last.
  void RemoveTask(const TTaskletMethodKey& Method);
  template <typename... TArgs>
  void RemoveTask(const TTaskletMethodOf<TArgs...>& Method)
  {
    RemoveTask(Method.Key());
  }
  template <typename TMethod>
  void UnregisterTask(const TMethod& Method)
  {
    RemoveTask(Method);
  }

  // One round of the main loop; answers whether to go on. Only one thread
  // at a time may drive the main loop.
  bool MainLoopStep();
  // Makes a running MainLoopStep return soon and the next ones return at
  // once, so that the main-loop thread can stop; ResumeMainLoop undoes it.
  void InterruptMainLoop();
  void ResumeMainLoop();

  TWaitableThreadPointerQueue& FreeQueue() { return FFreeQueue; }
  TWaitableThreadPointerQueue& ReadyQueue() { return FReadyQueue; }
  TWaitableThreadPointerQueue& RequestQueue() { return FRequestQueue; }
  // Only on the thread that drives the main loop.
  int32_t TimerCount() const;
  int32_t DeferredCount() const;
  // Removers waiting for a running method; any thread.
  int32_t WaitingRemoverCount() const { return FWaitingRemovers.load(std::memory_order_acquire); }

  // A worker hands a finished record back.
  void OnTaskletDone(TTaskletInfo* Info) { FRequestQueue.Push(Info); }

private:
  struct TTables;

  TTaskletInfo* TakeBlankRecord();
  void FreeRecord(TTaskletInfo* Info);
  void Register(TTaskletInfo* Info, int32_t InitialDelay, int32_t Interval, int32_t MaxDeferral,
                TEventObject* Event, const TTaskletCompletion& Completion);
  void Refill();
  void TakeRequests(int64_t Now);
  void RunTimers(int64_t Now);
  void RunDeferred();
  bool HeldBack(const TTaskletInfo* Info, int64_t Now);
  void Dispatch(TTaskletInfo* Info);
  void AddRunning(const TTaskletMethodKey& Method);
  bool ReleaseRunning(const TTaskletMethodKey& Method);
  void PurgeTask(const TTaskletMethodKey& Method);
  void WaitTaskIdle(TTaskletInfo* Removal);
  // Frees the chained removals and wakes their removers; Waited: they were
  // counted as waiting.
  void ReleaseRemovers(TTaskletInfo* First, bool Waited);
  bool Stopping() const { return FStopping.load(std::memory_order_acquire); }

  const TClockSource& FClock;
  TMemoryCacheManager FPool;
  TWaitableThreadPointerQueue FFreeQueue;
  TWaitableThreadPointerQueue FReadyQueue;
  TWaitableThreadPointerQueue FRequestQueue;
  std::unique_ptr<TTables> FTables;
  std::unique_ptr<TCPUUsageMonitor> FCPUMonitor;
  std::vector<std::unique_ptr<TTaskletThread>> FWorkers;
  std::atomic<int32_t> FWaitingRemovers{0};
  std::atomic<bool> FStopping{false};
};

// The process-wide manager: one that its owner publishes here with a
// TPublishGuard, else the process's own, made on the first call of
// GetTaskletManager and published the same way.
TProcessWide<TTaskletManager>& ProcessTaskletManager();
TTaskletManager& GetTaskletManager();
// Frees the process's own manager (its main-loop thread must be gone); the
// next GetTaskletManager without a published one makes a new one. Also runs
// when the process ends.
void FreeTaskletManager();

} // namespace corvalin
