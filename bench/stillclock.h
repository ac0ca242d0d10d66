// The clock of benchmarks whose code under test reads the time but must not
// see it move: it stands at one second.
#pragma once

#include "foundation/monotonicclock.h"

#include <cstdint>

namespace corvalin::benchmarks
{

class TStillClock : public TClockSource
{
public:
  int64_t Milliseconds() const override { return 1000; }
};

} // namespace corvalin::benchmarks
