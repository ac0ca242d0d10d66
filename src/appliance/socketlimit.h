// The daemon holds a descriptor per tunnel channel, client connection and
// packet ring, far more than the usual default of 1024 open files.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <functional>

namespace corvalin
{

// How the limit is read and changed; tests replace them.
struct TOpenFileLimitAccess
{
  std::function<bool(rlimit& Limit)> Get;
  std::function<bool(const rlimit& Limit)> Set;
  static TOpenFileLimitAccess System();
};

// Raises the soft and hard open-file limits to Limit. Where the hard limit
// cannot be raised (no privilege), the soft limit goes as far as the hard
// one allows; a limit already above Limit is kept. Logs the result and
// returns the soft limit in force afterwards.
uint64_t IncreaseSocketLimit(uint64_t Limit,
                             const TOpenFileLimitAccess& Access = TOpenFileLimitAccess::System());

} // namespace corvalin
