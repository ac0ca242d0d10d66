// The public ports of masqueraded flows. A port is taken per remote
// endpoint: one public address and port may serve several flows at once as
// long as their remote address, remote port or protocol differ. Only the
// routing core thread calls it; there is no lock.
#pragma once

#include "foundation/hashdictionaries.h"

#include <cstdint>

namespace corvalin
{

// What one allocation occupies: 16 bytes compared and hashed as they lie.
struct TPortAllocationKey
{
  uint32_t PublicAddress; // network order
  uint32_t RemoteAddress; // network order
  uint16_t Port;          // host order
  uint16_t RemotePort;    // host order; other protocols than TCP and UDP: a copy of Port
  uint32_t Protocol;
};
static_assert(sizeof(TPortAllocationKey) == 16);

class TIPPortManager
{
public:
  // Range: the lowest port handed out in the lower 16 bits, the highest in
  // the upper 16 bits, both inclusive.
  explicit TIPPortManager(uint32_t Range);

  static constexpr uint32_t MakeRange(uint16_t Low, uint16_t High)
  {
    return uint32_t(Low) | (uint32_t(High) << 16);
  }

  // Port and RemotePort are in network order as they stand in the packet.
  // Port is the wish and receives the port taken; a wish outside the range
  // becomes the low port. Taken wishes probe upwards with wrap-around; false
  // (Port left as the range made it) when every port of the range is taken
  // towards this remote endpoint, or when no memory is left for the entry.
  bool AllocatePort(uint32_t PublicAddress, uint32_t RemoteAddress, uint16_t& Port, uint16_t RemotePort,
                    uint8_t Protocol) noexcept;
  // The same arguments as the allocation handed out; an unknown key is ignored.
  void ReleasePort(uint32_t PublicAddress, uint32_t RemoteAddress, uint16_t Port, uint16_t RemotePort,
                   uint8_t Protocol) noexcept;

  uint32_t Count() const { return FUsedKeys.Count(); }
  uint16_t LowPort() const { return FLowPort; }
  uint16_t HighPort() const { return FHighPort; }

private:
  static TPortAllocationKey MakeKey(uint32_t PublicAddress, uint32_t RemoteAddress, uint16_t Port,
                                    uint16_t RemotePort, uint8_t Protocol);
  bool TryAdd(const TPortAllocationKey& Key) noexcept;

  T128BitDictionary FUsedKeys;
  uint16_t FLowPort;
  uint16_t FHighPort;
};

} // namespace corvalin
