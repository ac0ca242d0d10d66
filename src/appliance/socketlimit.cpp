/*
 * Reads RLIMIT_NOFILE and then makes at most two attempts to write it: soft and hard limit
 * together, then the soft limit alone. Reads and writes go through the two callables of
 * TOpenFileLimitAccess, so the decisions can run without touching the real limit. A failed write
 * ends in a log line and a return value, not an exception.
 */
#include "appliance/socketlimit.h"

#include "foundation/log.h"

#include <algorithm>

namespace corvalin
{

TOpenFileLimitAccess TOpenFileLimitAccess::System()
{
  TOpenFileLimitAccess Access;
  Access.Get = [](rlimit& Limit) { return ::getrlimit(RLIMIT_NOFILE, &Limit) == 0; };
  Access.Set = [](const rlimit& Limit) { return ::setrlimit(RLIMIT_NOFILE, &Limit) == 0; };
  return Access;
}

uint64_t IncreaseSocketLimit(uint64_t Limit, const TOpenFileLimitAccess& Access)
{
  rlimit Current = {};
  if (!Access.Get(Current))
  {
    LogFmt(lsWarning, "Could not read the open file limit, it stays as it is");
    // Zero stands for an unknown limit, not for a limit of zero files.
    return 0;
  }
  if (Current.rlim_cur != RLIM_INFINITY && Current.rlim_cur >= Limit)
  {
    LogFmt(lsInformational, "Open file limit is ", static_cast<uint64_t>(Current.rlim_cur));
    return Current.rlim_cur;
  }
  rlimit Wanted = Current;
  Wanted.rlim_cur = Limit;
  // The hard limit is never lowered, as an unprivileged process could not raise it again.
  if (Wanted.rlim_max != RLIM_INFINITY)
    Wanted.rlim_max = std::max<rlim_t>(Wanted.rlim_max, Limit);
  if (!Access.Set(Wanted))
  {
    // Without the privilege to raise the hard limit, take what it allows.
    Wanted = Current;
    if (Current.rlim_max != RLIM_INFINITY)
      Wanted.rlim_cur = std::min<rlim_t>(Limit, Current.rlim_max);
    // The second try must gain something: soft 1024, hard 4096 and Limit 65536 give 4096, while a
    // soft limit already equal to the hard one ends here.
    if (Wanted.rlim_cur <= Current.rlim_cur || !Access.Set(Wanted))
    {
      LogFmt(lsWarning, "Could not raise the open file limit to ", Limit, ", it stays at ",
             static_cast<uint64_t>(Current.rlim_cur));
      return Current.rlim_cur;
    }
  }
  if (Wanted.rlim_cur < Limit)
    LogFmt(lsWarning, "Open file limit raised to ", static_cast<uint64_t>(Wanted.rlim_cur), " only, not ",
           Limit);
  else
    LogFmt(lsInformational, "Open file limit raised to ", static_cast<uint64_t>(Wanted.rlim_cur));
  return Wanted.rlim_cur;
}

} // namespace corvalin
