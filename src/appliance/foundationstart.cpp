/*
 * Ties the process-wide preparation to one object's lifetime: a directory failure is only logged
 * and start-up goes on, and destruction ends just the thread.
 */
#include "appliance/foundationstart.h"

#include "foundation/cpuaffinity.h"
#include "foundation/log.h"
#include "foundation/programpaths.h"
#include "foundation/timestamps.h"

namespace corvalin
{

TFoundationStart::TFoundationStart()
{
  if (!CreateProgramDirectories())
    Log(lsError, "Could not create all of the program's directories");
  GetOnlineCPUCount();
  StartTimestampsTuneThread();
}

TFoundationStart::~TFoundationStart()
{
  StopTimestampsTuneThread();
}

} // namespace corvalin
