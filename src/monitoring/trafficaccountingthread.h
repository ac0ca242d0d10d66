// The accounting thread: once a second it reads the local time's minute of
// the hour and hands every new minute to the accounting's MinuteTick (the
// samples, the backlog and the report commits run there, on this thread).
#pragma once

#include "foundation/monotonicclock.h"
#include "foundation/vthread.h"

#include <cstdint>

namespace corvalin
{

class TTrafficAccounting;

class TVPNTrafficAccountingThread : public TVThread
{
public:
  // Constructed suspended; Start runs it.
  explicit TVPNTrafficAccountingThread(TTrafficAccounting& Accounting,
                                       const TClockSource& Clock = TClockSource::Real());
  ~TVPNTrafficAccountingThread() override;

  // One pass of the loop: ticks when the wall clock shows a new minute.
  void Step();

protected:
  void Execute() override;

private:
  TTrafficAccounting& FAccounting;
  const TClockSource& FClock;
  int32_t FLastMinute = 99;
};

} // namespace corvalin
