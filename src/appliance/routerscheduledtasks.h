// The router's periodic jobs on the tasklet scheduler, one fixed table:
//
//   job                         start  interval  deferral  owner
//   main thread heartbeat           0      6000     10000  monitoring
//   firmware update worker      10000      1000      5000  monitoring
//   message bus housekeeping        0     30000      1000  the AJAX message bus
//   tunnel statistics feed          0       100        20  monitoring
//   tunnel supervision              0       500       250  tunnels
//   VPN client supervision          0      1000       250  tunnels
//
// (milliseconds; the deferral is how long a due run may wait while the CPUs
// are busy). The subsystems that own a job's work Assign its procedure
// during the start-up; RegisterJobs, at the end of the router services'
// start, puts every assigned job on the scheduler in table order, and a job
// assigned later joins at once. UnregisterJobs, at the stop before any
// service is freed, takes them off again and waits for runs under way;
// Withdraw does it for one job, for an owner that goes first. Each run
// catches what its procedure throws and logs it with the job's code. A
// job's start and its end (once no run is under way) are logged at Debug,
// so a stop can be read in order.
#pragma once

#include "foundation/fixedcriticalsection.h"

#include <array>
#include <cstdint>
#include <functional>

namespace corvalin
{

class TTaskletManager;

enum TRouterJob : int32_t
{
  rjMainThreadHeartbeat,
  rjFirmwareUpdates,
  // The AJAX message bus's housekeeping joins here once the bus exists.
  rjMessageBusHousekeeping,
  rjTunnelStatistics,
  rjCheckTunnels,
  rjCheckVPNClients,
  rjJobCount
};

struct TRouterJobTiming
{
  const char* Name;
  int32_t StartDelay;
  int32_t Interval;
  int32_t MaxDeferral;
  const char* ExceptionCode;
};

class TRouterScheduledTasks
{
public:
  static const TRouterJobTiming& Timing(TRouterJob Job);

  explicit TRouterScheduledTasks(TTaskletManager& Tasklets);
  // UnregisterJobs.
  ~TRouterScheduledTasks();
  TRouterScheduledTasks(const TRouterScheduledTasks&) = delete;
  TRouterScheduledTasks& operator=(const TRouterScheduledTasks&) = delete;

  // The job's work; TimeScale > 1 divides its times (the fault-test build's
  // quick health monitor). A job assigned twice keeps the second procedure.
  void Assign(TRouterJob Job, std::function<void()> Procedure, int32_t TimeScale = 1);
  // The named place of the AJAX message bus's housekeeping.
  void AssignMessageBusHousekeeping(std::function<void()> Procedure)
  {
    Assign(rjMessageBusHousekeeping, std::move(Procedure));
  }
  // Off the scheduler (waiting for a run under way) and forgotten.
  void Withdraw(TRouterJob Job);

  void RegisterJobs();
  void UnregisterJobs();

  bool IsAssigned(TRouterJob Job) const;
  bool IsRegistered(TRouterJob Job) const;

  // One run as the scheduler makes it.
  void RunJob(TRouterJob Job);

private:
  struct TJob
  {
    TRouterScheduledTasks* Owner = nullptr;
    TRouterJob Job = rjJobCount;
    std::function<void()> Procedure;
    int32_t TimeScale = 1;
    bool Registered = false;
    void Run() { Owner->RunJob(Job); }
  };

  void RegisterLocked(TJob& Job);
  void UnregisterLocked(TJob& Job);

  TTaskletManager& FTasklets;
  mutable TFixedCriticalSection FLock{this};
  std::array<TJob, rjJobCount> FJobs;
  bool FStarted = false;
};

// A job assigned for this object's life: its owner keeps it beside the
// objects the procedure uses, so the job is off the scheduler before they go.
class TRouterJobAssignment
{
public:
  TRouterJobAssignment(TRouterScheduledTasks& Tasks, TRouterJob Job, std::function<void()> Procedure,
                       int32_t TimeScale = 1)
      : FTasks(Tasks), FJob(Job)
  {
    FTasks.Assign(FJob, std::move(Procedure), TimeScale);
  }
  ~TRouterJobAssignment() { FTasks.Withdraw(FJob); }
  TRouterJobAssignment(const TRouterJobAssignment&) = delete;
  TRouterJobAssignment& operator=(const TRouterJobAssignment&) = delete;

private:
  TRouterScheduledTasks& FTasks;
  TRouterJob FJob;
};

} // namespace corvalin
