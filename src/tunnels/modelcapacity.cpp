#include "tunnels/modelcapacity.h"

#include "config/productcodes.h"

namespace corvalin
{

int32_t ModelCapacityMBit(uint8_t ModelIndex, int32_t ConfiguredMBit)
{
  // The model table answers out-of-range indexes with its "unknown" entry.
  if (ModelIndex == 0 || ModelNameOfIndex(ModelIndex) == ModelNameOfIndex(0))
    return 0;
  return ConfiguredMBit;
}

} // namespace corvalin
