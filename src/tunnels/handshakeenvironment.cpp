/*
 * Gives the handshakes their time, randomness and tokens, falling back to the process's own
 * sources where the environment names none. Callers can therefore use these methods without
 * checking for null pointers or empty functions.
 */
#include "tunnels/handshakeenvironment.h"

#include "appliance/tickcount.h"
#include "foundation/monotonicclock.h"
#include "foundation/randomgenerator.h"

#include <ctime>

namespace corvalin
{

const TClockSource& THandshakeEnvironment::ClockSource() const
{
  return Clock ? *Clock : TClockSource::Real();
}

const TRandomSource& THandshakeEnvironment::RandomSource() const
{
  return Random ? *Random : TRandomSource::Real();
}

void THandshakeEnvironment::Sleep(uint32_t Ms) const
{
  ClockSource().Sleep(Ms);
}

uint32_t THandshakeEnvironment::RandomBelow(uint32_t Range) const
{
  return Range == 0 ? 0 : RandomSource().NextInRange(0, Range);
}

// A given clock is cut down to whole ticks, so 12345 ms reads as 123. The value is 32 bits wide
// and wraps.
uint32_t THandshakeEnvironment::Tick() const
{
  if (!Clock)
    return TickCount100ms.load(std::memory_order_relaxed);
  return static_cast<uint32_t>(Clock->Milliseconds() / 100);
}

std::string THandshakeEnvironment::NowText() const
{
  if (LocalTimeText)
    return LocalTimeText();
  std::time_t Now = std::time(nullptr);
  std::tm Local{};
  localtime_r(&Now, &Local);
  char Text[32];
  std::strftime(Text, sizeof Text, "%Y%m%d%H%M%S", &Local);
  return Text;
}

std::string THandshakeEnvironment::NewToken() const
{
  return SecureRandom ? RandomToken(SecureRandom) : RandomToken();
}

// One counter for the whole process, created on the first call; callers change it through the
// returned reference.
std::atomic<int32_t>& ConcurrentTLSHandshakes()
{
  static std::atomic<int32_t> Count{0};
  return Count;
}

} // namespace corvalin
