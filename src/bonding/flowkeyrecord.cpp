/*
 * Builds a millisecond clock whose copies share one accumulator, which the closure keeps alive as
 * long as a copy exists.
 */
#include "bonding/flowkeyrecord.h"

#include "foundation/timestamps.h"

#include <memory>

namespace corvalin
{

TMillisecondClock MakeTimestampClock()
{
  auto Accumulator = std::make_shared<TTimestampAccumulator>();
  StartTimestampAccumulator(*Accumulator);
  return [Accumulator] { return GetElapsedTimestampMilliseconds(*Accumulator, false); };
}

} // namespace corvalin
