// Monotonic milliseconds that move only when a test advances them; safe to
// read from the thread under test.
#pragma once

#include "foundation/monotonicclock.h"

#include <atomic>
#include <cstdint>

namespace corvalin
{

class TManualClock : public TClockSource
{
public:
  int64_t Milliseconds() const override { return FNow.load(); }
  int64_t TickCount() const override { return FNow.load(); }
  void Advance(int64_t Ms) { FNow += Ms; }

private:
  std::atomic<int64_t> FNow{0};
};

} // namespace corvalin
