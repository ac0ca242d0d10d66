// The web UI's steps of the daemon's start-up.
#pragma once

namespace corvalin
{

struct TServiceSlots;

void InstallWebUIServices(TServiceSlots& Slots);

} // namespace corvalin
