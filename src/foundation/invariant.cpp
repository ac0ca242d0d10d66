/*
 * Counts every failed invariant, then aborts after printing the place or, with NDEBUG, logs it and
 * returns.
 */
#include "foundation/invariant.h"

#include "foundation/log.h"

#include <cstdio>
#include <cstdlib>

namespace corvalin
{

namespace
{

std::atomic<uint64_t> GFailures{0};

} // namespace

void InvariantFailed(TInvariantSite& Site)
{
  GFailures.fetch_add(1, std::memory_order_relaxed);
#ifndef NDEBUG
  std::fprintf(stderr, "Invariant failed at %s:%d: %s\n", Site.File, static_cast<int>(Site.Line),
               Site.Condition);
  std::abort();
#else
  // fetch_add returns the previous count, so when threads fail here together just one sees 0 and
  // logs.
  if (Site.Failures.fetch_add(1, std::memory_order_relaxed) == 0)
    LogFmt(lsCritical, "Invariant failed at ", Site.File, ":", Site.Line, ": ", Site.Condition);
#endif
}

uint64_t InvariantFailures()
{
  return GFailures.load(std::memory_order_relaxed);
}

} // namespace corvalin
