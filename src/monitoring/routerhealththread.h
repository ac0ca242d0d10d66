// The supervision thread: every registered thread (the main thread through
// the scheduler's heartbeat job, the routing core thread) proves itself alive
// by heartbeats. Once a second it examines their ages and refreshes the
// health object, which feeds the hardware watchdog.
//
//   age > time-out                     Warning, every cycle
//   age > time-out + time-out / 2      Emergency, storage read-only, reboot
//   3 cycles in a row fail             Emergency, storage read-only, reboot
//   (an exception escapes a cycle)
//
// The time-out is 180 s while the services start and 60 s once they run
// (the start-up writes it). A failed cycle is logged and counted and the next
// one comes as usual, so a passing fault never ends the supervision.
#pragma once

#include "foundation/uniquedescriptor.h"
#include "foundation/vthread.h"
#include "monitoring/heartbeattable.h"
#include "routingcore/threadheartbeat.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace corvalin
{

class TRebootRoad;
class TRouterHealth;

class TRouterHealthThread final : public TVThread, public TThreadHeartbeatMonitor
{
public:
  static constexpr int32_t DefaultTimeOut = 60;
  static constexpr int32_t StartupTimeOut = 180;
  static constexpr uint32_t CycleTicks = 10;
  static constexpr int32_t FailedCyclesBeforeReboot = 3;

  struct TOptions
  {
    uint32_t CycleMs = 1000;
    // Runs first in every cycle, inside its fault handling (fault tests).
    std::function<void()> CycleHook;
  };

  // Created suspended; Health may be none (supervision only).
  TRouterHealthThread(TRouterHealth* Health, TRebootRoad& Reboot, TOptions Options);
  TRouterHealthThread(TRouterHealth* Health, TRebootRoad& Reboot)
      : TRouterHealthThread(Health, Reboot, TOptions())
  {
  }
  ~TRouterHealthThread() override;

  void RegisterThread(uint64_t ThreadID, const std::string& Name) override;
  void Heartbeat(uint64_t ThreadID) override { FTable.Beat(ThreadID); }
  void UnregisterThread(uint64_t ThreadID) override;

  void SetTimeOut(int32_t Seconds) { FTimeOut.store(Seconds, std::memory_order_relaxed); }
  int32_t TimeOut() const { return FTimeOut.load(std::memory_order_relaxed); }

  // One supervision cycle without its pause: the ages, then the health
  // object's refresh, then the reboot road's count-down.
  void RunCycle();
  // The pause's end: the tick moves on by 10.
  void AdvanceTick() { FTable.Advance(CycleTicks); }

  const THeartbeatTable& Table() const { return FTable; }
  int64_t FailedCycles() const { return FFailedCycles.load(std::memory_order_relaxed); }

protected:
  void Execute() override;

private:
  void Supervise();

  TRouterHealth* FHealth;
  TRebootRoad& FReboot;
  TOptions FOptions;
  THeartbeatTable FTable;
  TUniqueDescriptor FWake;
  std::atomic<int32_t> FTimeOut{DefaultTimeOut};
  std::atomic<int64_t> FFailedCycles{0};
  int32_t FFailedInRow = 0;
};

} // namespace corvalin
