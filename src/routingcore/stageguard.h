// The exception guard of the routing core thread's stages: one failing stage,
// channel or group is logged with its site code and the thread goes on.
#pragma once

#include "foundation/log.h"

#include <exception>

namespace corvalin
{

// Runs Stage; true when it ended without an exception, which is otherwise
// logged under Code.
template <typename TStage>
bool Guarded(const char* Code, TStage&& Stage)
{
  try
  {
    Stage();
    return true;
  }
  catch (const std::exception& E)
  {
    LogInternalException(Code, E);
  }
  catch (...)
  {
    LogInternalError(Code, "unknown exception");
  }
  return false;
}

} // namespace corvalin
