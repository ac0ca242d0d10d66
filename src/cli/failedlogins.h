// Refused SSH logins counted per key (the connection's log prefix, so per
// user name and peer address), shared by every connection thread of a
// listener. A refusal is answered after a delay that grows with the count:
// 2500 ms per refusal plus a random part below a second, never more than
// MaxDelayMs. There is no lock-out: only the delay grows, and a successful
// login forgets its key.
//
// The keys come from the peer (any user name from any address), so the table
// is bounded: beyond Capacity keys the least recently refused goes, and a key
// not refused again for a day is forgotten.
#pragma once

#include "foundation/fixedcriticalsection.h"
#include "foundation/monotonicclock.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

namespace corvalin
{

class TFailedLoginTable
{
public:
  static constexpr size_t DefaultCapacity = 4096;
  static constexpr int64_t ForgetAfterMs = 24LL * 3600 * 1000;
  static constexpr uint32_t DelayPerFailureMs = 2500;
  static constexpr uint32_t MaxDelayMs = 30000;

  explicit TFailedLoginTable(const TClockSource& Clock = TClockSource::Real(),
                             size_t Capacity = DefaultCapacity);

  // Counts one more refusal of Key; the count after it.
  uint32_t CountFailure(const std::string& Key);
  void Forget(const std::string& Key);
  uint32_t Count(const std::string& Key);
  size_t Size();

  // The delay before the Count-th refusal is answered; RandomMs below 1000.
  static uint32_t DelayMs(uint32_t Count, uint32_t RandomMs);

private:
  struct TEntry
  {
    std::string Key;
    uint32_t Count = 0;
    int64_t LastFailure = 0;
  };
  using TOrder = std::list<TEntry>;

  void ForgetExpired(int64_t Now);

  const TClockSource& FClock;
  const size_t FCapacity;
  TFixedCriticalSection FLock;
  // Most recently refused first.
  TOrder FOrder;
  std::unordered_map<std::string, TOrder::iterator> FIndex;
};

} // namespace corvalin
