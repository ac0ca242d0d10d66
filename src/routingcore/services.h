// The routing core's part of the daemon's start-up and stop.
#pragma once

namespace corvalin
{

struct TServiceSlots;

// The route registry with the routing settings, the routing core thread
// (built with the router services, started after them), tun0 and tun1
// and the stop's disconnect of every tunnel.
void InstallRoutingCoreServices(TServiceSlots& Slots);

} // namespace corvalin
