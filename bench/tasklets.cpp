// Tasklets: the cost of a registration on the calling thread, and the latency
// from a registration to the start of its run on a worker, with a number of
// periodic jobs waiting on the scheduler's timer heap.
#include "foundation/eventobject.h"
#include "foundation/taskletmanager.h"
#include "foundation/taskletthreads.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

namespace
{

using namespace corvalin;

constexpr int32_t AnHour = 3600000;

struct TBenchJob
{
  TEventObject Ran{false, false};
  void Idle() {}
  void Run() { Ran.SetEvent(); }
};

// A running scheduler with Queued periodic jobs due in an hour.
class TRunningScheduler
{
public:
  explicit TRunningScheduler(int64_t Queued)
  {
    for (int64_t I = 0; I < Queued; ++I)
      Manager.AddTask(TaskletMethod<&TBenchJob::Idle>(&Waiting), AnHour, AnHour);
    WaitForReserve();
  }
  // Until the main loop has refilled the reserve.
  void WaitForReserve()
  {
    while (Manager.FreeQueue().GetCount() < TTaskletManager::ReserveCount)
      std::this_thread::yield();
  }

  TBenchJob Waiting;
  TTaskletManager Manager;
  std::unique_ptr<TTaskletManagerMainloopThread> MainLoop =
      TVThread::CreateRunning<TTaskletManagerMainloopThread>(Manager);
};

void BM_AddTask(benchmark::State& State)
{
  TBenchJob Job;
  TRunningScheduler Scheduler(State.range(0));
  const auto Method = TaskletMethod<&TBenchJob::Idle>(&Job);
  for (auto _ : State)
  {
    try
    {
      Scheduler.Manager.AddTask(Method, 0, 0);
    }
    catch (const ETooManyQueuedTasksException&)
    {
      // Faster than the main loop recycles: let it catch up, off the clock.
      State.PauseTiming();
      Scheduler.WaitForReserve();
      State.ResumeTiming();
    }
  }
}
BENCHMARK(BM_AddTask)->Arg(0)->Arg(256);

void BM_DispatchLatency(benchmark::State& State)
{
  TBenchJob Job;
  TRunningScheduler Scheduler(State.range(0));
  const auto Method = TaskletMethod<&TBenchJob::Run>(&Job);
  for (auto _ : State)
  {
    Scheduler.Manager.AddTask(Method, 0, 0);
    Job.Ran.WaitFor(InfiniteTimeout);
  }
}
BENCHMARK(BM_DispatchLatency)->Arg(0)->Arg(256)->UseRealTime();

} // namespace
