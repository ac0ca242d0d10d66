// The monitoring subsystem's part of the daemon's start-up (see
// appliance/serviceslots.h): the SNMP agent and its rows, the firmware updates,
// the health monitor.
#pragma once

namespace corvalin
{

struct TServiceSlots;

void InstallMonitoringServices(TServiceSlots& Slots);

} // namespace corvalin
