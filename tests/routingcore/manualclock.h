// A clock that moves only when a test moves it.
#pragma once

#include "foundation/monotonicclock.h"

#include <cstdint>

namespace corvalin::test
{

class TManualClock : public TClockSource
{
public:
  explicit TManualClock(int64_t Start = 5000) : Now(Start) {}
  int64_t Milliseconds() const override { return Now; }
  int64_t TickCount() const override { return Now; }
  void Sleep(uint32_t Ms) const override { Now += Ms; }
  mutable int64_t Now;
};

} // namespace corvalin::test
