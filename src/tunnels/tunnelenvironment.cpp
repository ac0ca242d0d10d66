/*
 * Supplies fallbacks for optional hooks: without Sleep the calling thread sleeps, and without
 * ModelCapacityMBit the capacity is 0. A model of 100 MBit/s yields 100000.
 */
#include "tunnels/tunnelenvironment.h"

#include <chrono>
#include <thread>

namespace corvalin
{

void TTunnelEnvironment::Pause(int32_t Milliseconds) const
{
  if (Sleep)
    Sleep(Milliseconds);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

int32_t TTunnelEnvironment::CapacityKBitOf(uint8_t ModelIndex) const
{
  return ModelCapacityMBit ? ModelCapacityMBit(ModelIndex) * 1000 : 0;
}

} // namespace corvalin
