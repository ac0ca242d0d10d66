// The dynamic routing's part of the start-up: the zebra server the routing
// daemons connect to, with its control thread, started with the router
// services and bound to the loopback addresses.
#pragma once

namespace corvalin
{

struct TServiceSlots;

void InstallDynamicRoutingServices(TServiceSlots& Slots);

} // namespace corvalin
