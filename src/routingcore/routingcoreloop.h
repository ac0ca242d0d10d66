// The routing core's main loop: one epoll set polled with a 1 ms time-out and
// three timers on the injected clock.
//
//   pass: [not ready: sleep 100 ms, end of pass]
//         timers   -- >= 1 ms since the last sweep: bonding sweep;
//                     >= 1 ms since the last 1-ms step: pool maintenance, flag the step
//         poll     -- epoll_wait(1 ms; 0 while input waits in the sources'
//                     own buffers; until the next tick, or the stages'
//                     next timed check, while the stages rest and no
//                     other thread rang, see loopwake.h); each
//                     event to SourceReady or, with EPOLLERR/EPOLLHUP, to
//                     SourceError
//         after    -- pending output, per-group send work, speed-test filler
//         100 ms   -- Tick(elapsed), then the queued epoll additions and removals
//         1 ms     -- pool maintenance again, then the millisecond work
//
// Each stage runs under its own guard: a stage that throws is logged with its
// site code and the pass goes on with the next stage.
#pragma once

#include "foundation/monotonicclock.h"
#include "foundation/threadqueues.h"
#include "routingcore/looplag.h"
#include "routingcore/loopwake.h"

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace corvalin
{

class TBondingSweepHook;

enum TEpollSourceKind : uint8_t
{
  esLAN = 0,
  esServices = 1,
  esBulkbonding = 2,
  esChannel = 3,
  esWake = 4, // the loop's own eventfd
};

// One watched descriptor; the epoll event's user data points at it.
struct TEpollSource
{
  int32_t Descriptor = -1;
  uint8_t Kind = esLAN;
  void* Owner = nullptr; // the channel connection for esChannel
};

// What the loop drives; the routing core thread implements it.
class TRoutingCoreLoopStages
{
public:
  virtual ~TRoutingCoreLoopStages() = default;
  // False until the services tun device exists; the loop then only sleeps.
  virtual bool DataPlaneReady() = 0;
  virtual void MaintainPools() = 0;
  virtual void SourceReady(TEpollSource& Source) = 0;
  // The LAN and channel reactions are the stages'; the loop logs the ones
  // that only log (services, bulk bonding, unknown kinds) itself.
  virtual void SourceError(TEpollSource& Source) = 0;
  // Pending output, per-group send work and speed-test filler.
  virtual void AfterPoll() = 0;
  // Input that a source holds in its own buffers, beyond what its last
  // read took: the next poll must not wait for the kernel.
  virtual bool InputPending() { return false; }
  // Nothing for the per-pass and per-millisecond steps until the next tick
  // unless an event or a ring comes: no channel listed, no input held,
  // every group at rest with no timer running. The loop then sleeps.
  virtual bool Resting() { return false; }
  // Asked once Resting answered true: the clock millisecond of the earliest
  // timed check the resting stages still wait for (an awaited probe that
  // turns late); INT64_MAX: none before the tick.
  virtual int64_t NextDueMs() { return INT64_MAX; }
  virtual void Tick(int64_t ElapsedMs) = 0;
  // The millisecond work after the pools' second maintenance.
  virtual void Millisecond() = 0;
};

class TRoutingCoreLoop
{
public:
  static constexpr int32_t MaxEvents = 4096;
  static constexpr int32_t PollTimeoutMs = 1;
  static constexpr uint32_t NotReadySleepMs = 100;
  static constexpr int64_t TickIntervalMs = 100;

  // Opens the epoll set; Valid tells whether that worked. The sweep hook may
  // be installed later (SetSweepHook) and may be null.
  TRoutingCoreLoop(TRoutingCoreLoopStages& Stages, const TClockSource& Clock);
  ~TRoutingCoreLoop();
  TRoutingCoreLoop(const TRoutingCoreLoop&) = delete;
  TRoutingCoreLoop& operator=(const TRoutingCoreLoop&) = delete;

  bool Valid() const { return FEpoll >= 0; }
  void SetSweepHook(TBondingSweepHook* Hook) { FSweepHook = Hook; }

  // Before the first pass: the timers start now, one Tick of 100 ms.
  void Begin();
  // One pass; Begin first.
  void RunPass();
  // Passes until Terminated answers true, then closes the epoll set.
  void Run(const std::function<bool()>& Terminated);

  // EPOLLIN for the LAN ring, EPOLLIN|EPOLLERR|EPOLLHUP for the others.
  int EpollAdd(TEpollSource& Source);
  int EpollRemove(TEpollSource& Source);
  // Any thread: applied in the next 100-ms step.
  void QueueEpollAdd(TEpollSource* Source) { FPendingAdd.Push(Source); }
  void QueueEpollRemove(TEpollSource* Source) { FPendingRemove.Push(Source); }

  bool MillisecondStepThisPass() const { return FMillisecondStep; }
  // How late the ticks ran (see looplag.h).
  const TLoopLag& Lag() const { return FLag; }

  // What other threads ring after they queued work for a pass.
  TLoopWake& Waker() { return FWake; }
  // The time-out of the last poll, and how many polls a ring ended.
  int32_t LastPollTimeoutMs() const { return FLastPollTimeout; }
  uint64_t RungWakeups() const { return FRungWakeups.load(std::memory_order_relaxed); }

private:
  void Timers();
  int32_t PollTimeout();
  void Poll();
  void Dispatch(int32_t Count);
  void TickStep();
  void MillisecondStep();
  void CloseEpoll();

  TRoutingCoreLoopStages& FStages;
  const TClockSource& FClock;
  TBondingSweepHook* FSweepHook = nullptr;
  int FEpoll = -1;
  std::vector<epoll_event> FEvents;
  TLockedThreadPointerQueue FPendingAdd{16};
  TLockedThreadPointerQueue FPendingRemove{16};
  int64_t FNow = 0;
  int64_t FLastSweep = 0;
  int64_t FLastMillisecond = 0;
  int64_t FLastTick = 0;
  TLoopLag FLag;
  bool FMillisecondStep = false;
  TLoopWake FWake;
  TEpollSource FWakeSource;
  uint64_t FRingsSeen = 0;
  int32_t FLastPollTimeout = 0;
  std::atomic<uint64_t> FRungWakeups{0};
};

} // namespace corvalin
