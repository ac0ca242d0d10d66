/*
 * Runs one slot when it is filled; the result tells whether it was filled, not whether its work
 * succeeded.
 */
#include "appliance/serviceslots.h"

#include "foundation/log.h"

namespace corvalin
{

bool RunServiceStep(const TServiceStep& Step, TServiceContext& Context, const char* LogLine)
{
  if (!Step)
    return false;
  if (LogLine)
    Log(lsInformational, LogLine);
  Step(Context);
  return true;
}

} // namespace corvalin
