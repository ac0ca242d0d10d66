// A process-wide value that start-up code or a test may replace while other
// threads read it: the replaceable actions through which the daemon reaches
// the machine (reboot, process ending, kernel tunables) and similar settings.
// Readers get a copy, so a replacement never changes what a running caller
// holds. Keep one as a function-local static, so that a static initializer
// of another file may already replace it.
#pragma once

#include <mutex>
#include <utility>

namespace corvalin
{

template <typename T>
class TLockedValue
{
public:
  explicit TLockedValue(T Initial) : FValue(std::move(Initial)) {}
  TLockedValue(const TLockedValue&) = delete;
  TLockedValue& operator=(const TLockedValue&) = delete;

  T Get() const
  {
    std::lock_guard Guard(FLock);
    return FValue;
  }
  // Returns the value it replaced.
  T Exchange(T Value)
  {
    std::lock_guard Guard(FLock);
    return std::exchange(FValue, std::move(Value));
  }

private:
  mutable std::mutex FLock;
  T FValue;
};

} // namespace corvalin
