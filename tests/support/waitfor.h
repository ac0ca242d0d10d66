// Waiting for a condition another thread brings about. The limit only keeps
// a broken build from hanging; it measures nothing, and a busy machine may
// need much of it.
#pragma once

#include <chrono>
#include <thread>

namespace corvalin
{

// True once Done holds; false when it still does not after Limit.
template <typename TCondition>
bool WaitFor(TCondition Done, std::chrono::milliseconds Limit = std::chrono::seconds(30))
{
  const auto End = std::chrono::steady_clock::now() + Limit;
  while (!Done())
  {
    if (std::chrono::steady_clock::now() >= End)
      return Done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

} // namespace corvalin
