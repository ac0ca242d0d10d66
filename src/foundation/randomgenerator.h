// The process-wide xorshift generator behind every random draw (CPU choices,
// identifiers, jitter). One 32-bit state shared by all threads.
#pragma once

#include <cstdint>

namespace corvalin
{

// The state the process starts with.
inline constexpr uint32_t InitialRandomState = 237123012; // 0xE2235C4

// Advances the shared state one xorshift step and maps it onto [Low, High)
// with a multiply-shift (no modulo bias worth speaking of, no division).
// Low = High returns Low.
uint32_t NextRandomInRange(uint32_t Low, uint32_t High);

// Seeds the state from the monotonic millisecond clock.
void ReseedRandom();

// Direct access to the state, for start-up code and tests that need a known
// sequence. A zero state would make xorshift return zero forever, so zero is
// replaced by InitialRandomState.
void SetRandomState(uint32_t State);
uint32_t GetRandomState();

// One xorshift step of State, mapped onto [Low, High) like NextRandomInRange;
// for generators with a state of their own.
uint32_t StepRandomInRange(uint32_t& State, uint32_t Low, uint32_t High);

// Where code that draws gets its numbers, as TClockSource is for time: code
// that takes a source can be driven by a seeded one in tests, so that a trace
// replays.
class TRandomSource
{
public:
  virtual ~TRandomSource() = default;
  // A number in [Low, High); Low = High returns Low.
  virtual uint32_t NextInRange(uint32_t Low, uint32_t High) const { return NextRandomInRange(Low, High); }
  // The process-wide generator.
  static const TRandomSource& Real();
  // A generator per thread, seeded from the process-wide one on the thread's
  // first draw: for draws on many threads at once that should not contend
  // for one state (delays of error replies, offsets of test data).
  static const TRandomSource& PerThread();
};

} // namespace corvalin
