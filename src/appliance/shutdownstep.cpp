/*
 * Keeps one process-wide text behind a mutex: a writer replaces it, a reader takes a copy.
 */
#include "appliance/shutdownstep.h"

#include <mutex>
#include <utility>

namespace corvalin
{

namespace
{
std::mutex GStepLock;
std::string GStep; // under GStepLock
} // namespace

void EnterShutdownStep(std::string Step)
{
  std::lock_guard Guard(GStepLock);
  GStep = std::move(Step);
}

std::string CurrentShutdownStep()
{
  std::lock_guard Guard(GStepLock);
  // The copy is made before the guard releases the lock, so a later step cannot change the
  // caller's text.
  return GStep;
}

void ClearShutdownStep()
{
  std::lock_guard Guard(GStepLock);
  GStep.clear();
}

} // namespace corvalin
