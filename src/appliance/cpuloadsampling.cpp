#include "appliance/cpuloadsampling.h"

#include "foundation/log.h"
#include "foundation/taskletmanager.h"

#include <exception>

namespace corvalin
{

TCPULoadSampling::TCPULoadSampling(TTaskletManager& Tasklets, TProcStatReader Reader,
                                   std::vector<int32_t> Cores)
    : FTasklets(Tasklets), FMeter(std::move(Reader), std::move(Cores), &ReadOwnProcessTicks)
{
  // Never held back: the load decides what is held back.
  FTasklets.AddTask(TaskletMethod<&TCPULoadSampling::Sample>(this), TCPULoadMeter::RefreshIntervalMs,
                    TCPULoadMeter::RefreshIntervalMs, 0);
}

TCPULoadSampling::~TCPULoadSampling()
{
  try
  {
    // Waits for a sample under way, so that none publishes after this.
    FTasklets.RemoveTask(TaskletMethod<&TCPULoadSampling::Sample>(this));
  }
  catch (const std::exception& E)
  {
    LogInternalException("3A7C0F52D19E46B1", E);
  }
  PublishProcessCPULoad({});
}

void TCPULoadSampling::Sample()
{
  if (FMeter.Refresh())
  {
    FUnreadable = false;
    PublishProcessCPULoad(FMeter.Figures());
    return;
  }
  // Once per outage: the figures keep their last value meanwhile.
  if (!FUnreadable)
    Log(lsError, "The CPU load cannot be measured: /proc/stat is not readable");
  FUnreadable = true;
}

} // namespace corvalin
