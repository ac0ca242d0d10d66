/*
 * Keeps one process-wide session pool behind a mutex that guards its creation, release and lookup.
 */
#include "tunnels/tunnelsessionpool.h"

#include "foundation/cpuaffinity.h"

#include <memory>
#include <mutex>

namespace corvalin
{

namespace
{

std::mutex GPoolLock;
std::unique_ptr<TElSessionPool> GPool;

} // namespace

void CreateTunnelSessionPool(int32_t CPUCount)
{
  std::lock_guard<std::mutex> Guard(GPoolLock);
  // A repeated call keeps the existing pool and its size, whatever CPUCount says.
  if (GPool)
    return;
  if (CPUCount <= 0)
    CPUCount = GetCPUCount();
  auto Pool = std::make_unique<TElSessionPool>();
  Pool->SetSessionLifetime(TunnelSessionLifetimeMs);
  Pool->SetCleanupInterval(TunnelSessionCleanupMs);
  // 4 CPUs allow 80 sessions.
  Pool->SetMaxSessions(10 * (2 * CPUCount));
  GPool = std::move(Pool);
}

void FreeTunnelSessionPool()
{
  std::lock_guard<std::mutex> Guard(GPoolLock);
  GPool.reset();
}

// The pool keeps ownership; the pointer must not be used after FreeTunnelSessionPool.
TElSessionPool* TunnelSessionPool()
{
  std::lock_guard<std::mutex> Guard(GPoolLock);
  return GPool.get();
}

} // namespace corvalin
