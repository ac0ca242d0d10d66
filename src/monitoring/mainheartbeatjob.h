// The main thread's heartbeat while the services run: a job of the tasklet
// scheduler every 6000 ms (held back up to 10000 ms while the daemon is
// busy), so the main thread's record proves that the scheduler runs. The job
// goes when the object does.
#pragma once

#include <cstdint>

namespace corvalin
{

class TTaskletManager;
class TThreadHeartbeatMonitor;

class TMainThreadHeartbeatJob
{
public:
  static constexpr int32_t IntervalMs = 6000;
  static constexpr int32_t MaxDeferralMs = 10000;

  TMainThreadHeartbeatJob(TTaskletManager& Tasklets, TThreadHeartbeatMonitor& Monitor, uint64_t MainThreadID,
                          int32_t Interval = IntervalMs, int32_t MaxDeferral = MaxDeferralMs);
  ~TMainThreadHeartbeatJob();
  TMainThreadHeartbeatJob(const TMainThreadHeartbeatJob&) = delete;
  TMainThreadHeartbeatJob& operator=(const TMainThreadHeartbeatJob&) = delete;

  // The job's run.
  void Beat();

private:
  TTaskletManager& FTasklets;
  TThreadHeartbeatMonitor& FMonitor;
  uint64_t FMainThreadID;
};

} // namespace corvalin
