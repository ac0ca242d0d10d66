// The clock of the fuzz targets: time moves only when the target moves it,
// by steps the input chooses.
#pragma once

#include "foundation/monotonicclock.h"

#include <cstdint>

namespace corvalin::fuzzing
{

class TFuzzClock : public TClockSource
{
public:
  explicit TFuzzClock(int64_t Start = 0) : Now(Start) {}
  int64_t Milliseconds() const override { return Now; }

  int64_t Now;
};

} // namespace corvalin::fuzzing
