/*
 * Presents five traffic totals of a network interface, and a command that zeroes them, as
 * properties of a configuration object. A read goes through the property table to a Get method,
 * which asks the derived class's ReadValue for the number, so no total is held here. A write to
 * ResetCounters ends in the derived class's method of that name. The object itself sets up only
 * its names and its description, which a derived class can make specific with BindDescription.
 */
#include "appliance/customtrafficcounter.h"

#include "config/propertydeclaration.h"

namespace corvalin
{

namespace
{

constexpr const char* DescriptionTail =
    "These counters are started at zero on router boot, and therefore are showing the number of bytes / "
    "amount of bytes transferred through this interface. You may reset these counters to start with zero "
    "again.";

// Puts NotStored on every entry of the table below, so neither the totals nor the reset command
// become part of a saved configuration.
TPropertyDeclaration Counter(const char* Caption, const char* Help)
{
  return Shown(Caption, Help).NotStored();
}

} // namespace

const TPropertyTable& TCustomTrafficCounter::ClassProperties()
{
  using C = TCustomTrafficCounter;
  // Built on the first call and then shared by all objects of the class.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TCustomTrafficCounter")
          .Add("IncomingPackets", &C::GetIncomingPackets,
               Counter("Incoming packets", "This is the number of IP packets received from this interface"))
          .Add("OutgoingPackets", &C::GetOutgoingPackets,
               Counter("Outgoing packets",
                       "This is the number of IP packets sent through this interface (not "
                       "counting dropped packets)"))
          .Add("OutgoingDroppedPackets", &C::GetOutgoingDroppedPackets,
               Counter(
                   "Outgoing dropped packets",
                   "This is the number of IP packets that could not be sent through this interface and got "
                   "dropped, most likely due to congestion"))
          .Add("IncomingBytes", &C::GetIncomingBytes,
               Counter("Incoming bytes", "This is the number of bytes received from this interface"))
          .Add("OutgoingBytes", &C::GetOutgoingBytes,
               Counter(
                   "Outgoing bytes",
                   "This is the number of bytes sent through this interface (not counting dropped packets)"))
          .Add<bool>("ResetCounters", NoGetter, &C::SetResetCounters,
                     Counter("Reset counters",
                             "Do you wish to reset all traffic counters of this interface back to zero?"))
          .Build();
  return Table;
}

TCustomTrafficCounter::TCustomTrafficCounter()
{
  SetObjectName("TrafficCounter");
  SetVisibleName("Traffic counters");
  SetDescription(std::string("Below you can find transmission counters for this interface. ") +
                 DescriptionTail);
  SetStoredInFile(false);
}

// Replaces the general text set by the constructor; a later call replaces the earlier name.
void TCustomTrafficCounter::BindDescription(const std::string& Name)
{
  SetDescription("Below you can find transmission counters for " + Name + ". " + DescriptionTail);
}

} // namespace corvalin
