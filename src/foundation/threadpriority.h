// Lowering the calling thread's scheduling priority for a stretch of work
// that must not take CPU time from threads that answer in microseconds (the
// logging thread, say): a woken thread of normal priority then runs at once
// on a CPU where such work was running.
#pragma once

#include <cstdint>

namespace corvalin
{

class TLowerThreadPriority
{
public:
  // Raises the calling thread's nice value by Steps (at most to 19); a
  // failure leaves the thread as it was.
  explicit TLowerThreadPriority(int32_t Steps);
  // Back to the former value, where the process may raise it again (as root
  // it may); else the thread stays lower, which costs it only CPU share.
  ~TLowerThreadPriority();
  TLowerThreadPriority(const TLowerThreadPriority&) = delete;
  TLowerThreadPriority& operator=(const TLowerThreadPriority&) = delete;

  // Whether the priority was lowered (for tests).
  bool Lowered() const { return FLowered; }

private:
  int32_t FFormer = 0;
  bool FLowered = false;
};

// The calling thread's nice value.
int32_t CurrentThreadNice();

} // namespace corvalin
