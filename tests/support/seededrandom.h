// The random source of the tests: its own xorshift state from a seed, so a
// test's draws are the same on every run, and a record of what was drawn.
// One thread.
#pragma once

#include "foundation/randomgenerator.h"

#include <cstdint>
#include <vector>

namespace corvalin
{

class TSeededRandom : public TRandomSource
{
public:
  explicit TSeededRandom(uint32_t Seed = InitialRandomState) : FState(Seed) {}

  uint32_t NextInRange(uint32_t Low, uint32_t High) const override
  {
    const uint32_t Value = StepRandomInRange(FState, Low, High);
    Draws.push_back(Value);
    return Value;
  }

  mutable std::vector<uint32_t> Draws;

private:
  mutable uint32_t FState;
};

} // namespace corvalin
