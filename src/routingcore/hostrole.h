// Which end of a flow a host is: the flow routing decision and the host
// statistics count and limit hosts by it.
#pragma once

#include <cstdint>

namespace corvalin
{

enum THostRole : uint8_t
{
  hrSource = 0,
  hrDestination = 1,
};

} // namespace corvalin
