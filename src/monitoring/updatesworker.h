// The update driver's worker step as a tasklet: first run 10 s after start,
// then every second, held back by at most 5 s under load. Registered for as
// long as this object lives (it ends before the driver does); the router's
// scheduled jobs take the step over once they exist.
#pragma once

#include <cstdint>

namespace corvalin
{

class TRouterUpdates;
class TTaskletManager;

class TUpdatesWorkerJob
{
public:
  static constexpr int32_t FirstRun = 10000;
  static constexpr int32_t Interval = 1000;
  static constexpr int32_t MaxDeferral = 5000;

  TUpdatesWorkerJob(TRouterUpdates& Updates, TTaskletManager& Tasklets);
  // Returns once no step runs or will run again.
  ~TUpdatesWorkerJob();
  TUpdatesWorkerJob(const TUpdatesWorkerJob&) = delete;
  TUpdatesWorkerJob& operator=(const TUpdatesWorkerJob&) = delete;

private:
  TRouterUpdates& FUpdates;
  TTaskletManager& FTasklets;
};

} // namespace corvalin
