/*
 * Draws numbers from a xorshift state, either the shared atomic one or a state owned by the caller
 * or thread. Each draw advances its state first and then scales the new value into the requested
 * range. The state must stay nonzero, which NonZeroState ensures wherever a value comes in from
 * outside.
 */
#include "foundation/randomgenerator.h"

#include <atomic>

#include "foundation/monotonicclock.h"

namespace corvalin
{

namespace
{

// Relaxed is enough: the state publishes no other data, and the
// compare-exchange keeps concurrent callers from drawing the same step.
std::atomic<uint32_t> RandomState{InitialRandomState};

uint32_t XorShift(uint32_t X)
{
  X ^= X << 13;
  X ^= X >> 17;
  X ^= X << 5;
  return X;
}

uint32_t NonZeroState(uint32_t State)
{
  return State != 0 ? State : InitialRandomState;
}

uint32_t MapIntoRange(uint32_t X, uint32_t Low, uint32_t High)
{
  // X = 0x80000000 with Low = 10 and High = 20 gives (2^31 * 10) >> 32 = 5, so 15. X is below
  // 2^32, so High itself is not reached.
  const uint32_t Range = High - Low;
  return Low + static_cast<uint32_t>((static_cast<uint64_t>(X) * Range) >> 32);
}

} // namespace

uint32_t NextRandomInRange(uint32_t Low, uint32_t High)
{
  uint32_t Old = RandomState.load(std::memory_order_relaxed);
  uint32_t X;
  // A failed exchange reloads Old with the current state, so the step is computed again from
  // there.
  do
    X = XorShift(Old);
  while (!RandomState.compare_exchange_weak(Old, X, std::memory_order_relaxed));
  return MapIntoRange(X, Low, High);
}

uint32_t StepRandomInRange(uint32_t& State, uint32_t Low, uint32_t High)
{
  State = XorShift(NonZeroState(State));
  return MapIntoRange(State, Low, High);
}

const TRandomSource& TRandomSource::Real()
{
  static const TRandomSource Source;
  return Source;
}

namespace
{

class TPerThreadRandomSource : public TRandomSource
{
public:
  uint32_t NextInRange(uint32_t Low, uint32_t High) const override
  {
    thread_local uint32_t State = NextRandomInRange(1, 0xFFFFFFFFu);
    return StepRandomInRange(State, Low, High);
  }
};

} // namespace

const TRandomSource& TRandomSource::PerThread()
{
  static const TPerThreadRandomSource Source;
  return Source;
}

void ReseedRandom()
{
  SetRandomState(static_cast<uint32_t>(GetMonotonicMilliseconds()));
}

void SetRandomState(uint32_t State)
{
  RandomState.store(NonZeroState(State), std::memory_order_relaxed);
}

uint32_t GetRandomState()
{
  return RandomState.load(std::memory_order_relaxed);
}

} // namespace corvalin
