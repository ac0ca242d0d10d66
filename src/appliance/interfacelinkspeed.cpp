#include "appliance/interfacelinkspeed.h"

namespace corvalin
{

const TPropertyTable& TInterfaceLinkSpeed::ClassProperties()
{
  using C = TInterfaceLinkSpeed;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TInterfaceLinkSpeed")
          .Add("AutoConfiguration", &C::FAutoConfiguration, &C::FAutoConfiguration,
               Shown(
                   "Auto configuration",
                   "The physical link speed is determined automatically. With an external modem behind an "
                   "Ethernet port the detected speed is the Ethernet speed, not the modem's: switch this off "
                   "and enter the modem's speed instead."))
          .Add("BandwidthCapacityToWAN", &C::GetBandwidthCapacityToWAN, &C::SetBandwidthCapacityToWAN,
               Shown("Bandwidth capacity to WAN",
                     "Upstream capacity in KBit/s; chosen automatically with auto configuration.")
                   .Limits(0, 1000000))
          .Add("BandwidthCapacityFromWAN", &C::GetBandwidthCapacityFromWAN, &C::SetBandwidthCapacityFromWAN,
               Shown("Bandwidth capacity from WAN",
                     "Downstream capacity in KBit/s; chosen automatically with auto configuration.")
                   .Limits(0, 1000000))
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

} // namespace corvalin
