/*
 * Hands out thread identifiers from one atomic counter that starts above 0.
 */
#include "routingcore/threadheartbeat.h"

#include <atomic>

namespace corvalin
{

namespace
{

constinit std::atomic<uint64_t> GNextHeartbeatID{1};

} // namespace

uint64_t NextThreadHeartbeatID()
{
  return GNextHeartbeatID.fetch_add(1, std::memory_order_relaxed);
}

} // namespace corvalin
