// The tunnels' part of the daemon's start-up (see appliance/serviceslots.h).
#pragma once

namespace corvalin
{

struct TServiceSlots;

void InstallTunnelsServices(TServiceSlots& Slots);

} // namespace corvalin
