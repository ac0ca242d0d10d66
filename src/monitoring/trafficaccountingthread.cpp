#include "monitoring/trafficaccountingthread.h"

#include "foundation/datetime.h"
#include "foundation/log.h"
#include "monitoring/trafficaccounting.h"

#include <exception>

namespace corvalin
{

namespace
{

// Short sleeps, so a stop never waits long for the loop.
constexpr uint32_t PassMs = 1000;
constexpr uint32_t SliceMs = 100;

} // namespace

TVPNTrafficAccountingThread::TVPNTrafficAccountingThread(TTrafficAccounting& Accounting,
                                                         const TClockSource& Clock)
    : TVThread("TVPNTrafficAccountingThread"), FAccounting(Accounting), FClock(Clock)
{
}

TVPNTrafficAccountingThread::~TVPNTrafficAccountingThread()
{
  Terminate();
  WaitFor();
}

void TVPNTrafficAccountingThread::Step()
{
  // MinuteTick itself tells a new minute from one it has seen.
  const TDateTime Now = ReadWallClock().LocalTime;
  FAccounting.MinuteTick(DecodeDateTime(Now).Minute, Now);
}

void TVPNTrafficAccountingThread::Execute()
{
  SetStarted();
  try
  {
    while (!Terminated())
    {
      Step();
      for (uint32_t Slept = 0; Slept < PassMs && !Terminated(); Slept += SliceMs)
        FClock.Sleep(SliceMs);
    }
  }
  catch (const std::exception& E)
  {
    LogInternalException("TrafficAccountingThread", E);
  }
}

} // namespace corvalin
