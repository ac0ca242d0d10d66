// The accounting thread: once a second it reads the local time's minute of
// the hour and hands it to the accounting's MinuteTick, which acts on every
// new minute (the samples, the backlog and the report commits run there, on
// this thread).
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

  // One pass of the loop: hands the wall clock's minute to MinuteTick.
  void Step();

protected:
  void Execute() override;

private:
  TTrafficAccounting& FAccounting;
  const TClockSource& FClock;
};

} // namespace corvalin
