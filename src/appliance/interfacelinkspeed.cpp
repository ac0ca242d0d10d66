/*
 * Holds the expected capacity of a link in kbit/s and describes it to the user interfaces through
 * a property table. Values arrive through the property setters or through TakeLinkSpeed, which
 * overwrites both directions with one figure while auto configuration is on. The two directions
 * are separate relaxed atomics, so a concurrent reader may see one of them updated before the
 * other.
 */
#include "appliance/interfacelinkspeed.h"

#include <algorithm>

namespace corvalin
{

const TPropertyTable& TInterfaceLinkSpeed::ClassProperties()
{
  using C = TInterfaceLinkSpeed;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TInterfaceLinkSpeed")
          .Add("AutoConfiguration", &C::GetAutoConfiguration, &C::SetAutoConfiguration,
               Shown(
                   "Auto configuration",
                   "The physical link speed is determined automatically. With an external modem behind an "
                   "Ethernet port the detected speed is the Ethernet speed, not the modem's: switch this off "
                   "and enter the modem's speed instead."))
          .Add("BandwidthCapacityToWAN", &C::GetBandwidthCapacityToWAN, &C::SetBandwidthCapacityToWAN,
               Shown("Bandwidth capacity to WAN",
                     "Upstream capacity in KBit/s; chosen automatically with auto configuration.")
                   .Limits(0, MaxCapacity))
          .Add("BandwidthCapacityFromWAN", &C::GetBandwidthCapacityFromWAN, &C::SetBandwidthCapacityFromWAN,
               Shown("Bandwidth capacity from WAN",
                     "Downstream capacity in KBit/s; chosen automatically with auto configuration.")
                   .Limits(0, MaxCapacity))
          .Build();
  return Table;
}

TInterfaceLinkSpeed::TInterfaceLinkSpeed()
{
  SetObjectName("LinkSpeed");
  SetVisibleName("Expected Internet link capacity");
  SetDescription("The expected maximum speed of the Internet link of this interface, usually detected "
                 "automatically. For Ethernet interfaces behind an external modem it may be set by hand. The "
                 "values are the basis for the speed auto-tuning of tunnel channels.");
  SetStoredInFile(true);
}

void TInterfaceLinkSpeed::TakeLinkSpeed(bool Up, uint32_t Speed)
{
  // A speed of 0 means unknown only while the link is up. With Up false it passes this test and
  // both capacities are cleared below.
  if (!GetAutoConfiguration() || (Up && Speed == 0))
    return;
  // The product is formed in 64 bits because a 32-bit one would wrap from 4294968 Mbit/s on. 100
  // Mbit/s gives 100000, while 2500 Mbit/s gives 2500000 and is cut to 1000000, which also makes
  // the cast to int32_t lossless.
  const int32_t KBit = Up ? int32_t(std::min<uint64_t>(uint64_t(Speed) * 1000, MaxCapacity)) : 0;
  SetBandwidthCapacityToWAN(KBit);
  SetBandwidthCapacityFromWAN(KBit);
}

} // namespace corvalin
