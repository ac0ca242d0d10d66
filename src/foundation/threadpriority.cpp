#include "foundation/threadpriority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace corvalin
{

namespace
{

// On Linux a thread id names one thread to setpriority, not the process.
id_t CurrentThreadId()
{
  return static_cast<id_t>(gettid());
}

} // namespace

int32_t CurrentThreadNice()
{
  errno = 0;
  return getpriority(PRIO_PROCESS, CurrentThreadId());
}

TLowerThreadPriority::TLowerThreadPriority(int32_t Steps)
{
  errno = 0;
  const int Former = getpriority(PRIO_PROCESS, CurrentThreadId());
  if (Former == -1 && errno != 0)
    return;
  FFormer = Former;
  const int Wanted = std::min(Former + std::max(Steps, 0), 19);
  if (Wanted == Former)
    return;
  FLowered = setpriority(PRIO_PROCESS, CurrentThreadId(), Wanted) == 0;
}

TLowerThreadPriority::~TLowerThreadPriority()
{
  if (FLowered)
    setpriority(PRIO_PROCESS, CurrentThreadId(), FFormer);
}

} // namespace corvalin
