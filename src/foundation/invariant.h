// Invariants of code that must not throw (the routing core and bonding
// threads): CORVALIN_ASSERT(Condition) checks one. A broken invariant ends a
// Debug build (no NDEBUG) at once with the
// place and the condition; in the daemon it is logged at Critical, the first
// time per place only, and the caller goes on with its own safe way out
// (drop the packet, skip the step). It never throws and never allocates
// after the first report of a place.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvalin
{

struct TInvariantSite
{
  const char* File;
  int32_t Line;
  const char* Condition;
  std::atomic<uint32_t> Failures{0};
};

// Counts the failure; logs it the first time, or aborts without NDEBUG.
void InvariantFailed(TInvariantSite& Site);

// How often invariants failed since the start, over all places.
uint64_t InvariantFailures();

} // namespace corvalin

// True when Condition holds, so callers can write
// `if (!CORVALIN_ASSERT(Index < Count)) return Drop();`.
#define CORVALIN_ASSERT(Condition)                                                                           \
  (                                                                                                          \
      [&]() noexcept -> bool                                                                                 \
      {                                                                                                      \
        if (Condition) [[likely]]                                                                            \
          return true;                                                                                       \
        static ::corvalin::TInvariantSite Site{__FILE__, __LINE__, #Condition};                              \
        ::corvalin::InvariantFailed(Site);                                                                   \
        return false;                                                                                        \
      }())
