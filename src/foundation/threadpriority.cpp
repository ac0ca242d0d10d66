/*
 * Adjusts one thread's nice level by its kernel thread id and reads back the result.
 */
#include "foundation/threadpriority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace corvalin
{

int RaiseCallingThreadPriority(int Steps)
{
  const id_t Thread = static_cast<id_t>(gettid());
  // A nice level can be -1, so only a previously cleared errno reveals failure.
  errno = 0;
  const int Nice = getpriority(PRIO_PROCESS, Thread);
  if (Nice == -1 && errno != 0)
    return Nice;
  // Refused without the right: the thread keeps its level.
  setpriority(PRIO_PROCESS, Thread, std::max(Nice - std::max(Steps, 0), -20));
  errno = 0;
  const int After = getpriority(PRIO_PROCESS, Thread);
  return After == -1 && errno != 0 ? Nice : After;
}

} // namespace corvalin
