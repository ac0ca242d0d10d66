#include "appliance/interfacelinkspeed.h"

namespace corvalin
{

const TPropertyTable& TInterfaceLinkSpeed::ClassProperties()
{
  using C = TInterfaceLinkSpeed;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TInterfaceLinkSpeed")
          .Add("AutoConfiguration", &C::GetAutoConfiguration, &C::SetAutoConfiguration)
          .Add("BandwidthCapacityToWAN", &C::GetBandwidthCapacityToWAN, &C::SetBandwidthCapacityToWAN)
          .Add("BandwidthCapacityFromWAN", &C::GetBandwidthCapacityFromWAN, &C::SetBandwidthCapacityFromWAN)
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
  TPropertyMetaDataList& M = MetaData();
  M.AddProperty("AutoConfiguration", "Auto configuration",
                "The physical link speed is determined automatically. With an external modem behind an "
                "Ethernet port the detected speed is the Ethernet speed, not the modem's: switch this off "
                "and enter the modem's speed instead.",
                true, uaReadWrite);
  M.AddProperty("BandwidthCapacityFromWAN", "Bandwidth capacity from WAN",
                "Downstream capacity in KBit/s; chosen automatically with auto configuration.", true,
                uaReadWrite, 0, 1000000);
  M.AddProperty("BandwidthCapacityToWAN", "Bandwidth capacity to WAN",
                "Upstream capacity in KBit/s; chosen automatically with auto configuration.", true,
                uaReadWrite, 0, 1000000);
}

} // namespace corvalin
