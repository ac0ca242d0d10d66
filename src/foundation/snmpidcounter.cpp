/*
 * Keeps the shared counter in a function-local static, starting at 0.
 */
#include "foundation/snmpidcounter.h"

namespace corvalin
{

std::atomic<uint32_t>& SNMPIDCounter()
{
  static std::atomic<uint32_t> Counter{0};
  return Counter;
}

} // namespace corvalin
