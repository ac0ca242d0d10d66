// Drives the router's CPU load meter once a second on a tasklet and
// publishes its figures to the whole process (the bandwidth autotuning's CPU
// protection reads them). The figures read zero load until the start-up
// resumes the meter and again once this object is gone.
#pragma once

#include "foundation/cpuloadmeter.h"

namespace corvalin
{

class TTaskletManager;

class TCPULoadSampling
{
public:
  // Registers the sampling tasklet; the meter stays suspended until Resume.
  TCPULoadSampling(TTaskletManager& Tasklets, TProcStatReader Reader = &ReadProcStatText,
                   std::vector<int32_t> Cores = {});
  ~TCPULoadSampling();
  TCPULoadSampling(const TCPULoadSampling&) = delete;
  TCPULoadSampling& operator=(const TCPULoadSampling&) = delete;

  void Resume() { FMeter.Resume(); }
  // One sample (the tasklet's run).
  void Sample();
  const TCPULoadMeter& Meter() const { return FMeter; }
  TCPULoadMeter& Meter() { return FMeter; }

private:
  TTaskletManager& FTasklets;
  TCPULoadMeter FMeter;
  bool FUnreadable = false;
};

} // namespace corvalin
