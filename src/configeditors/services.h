// The configuration editors' steps of the daemon's start-up.
#pragma once

namespace corvalin
{

struct TServiceSlots;

void InstallConfigEditorsServices(TServiceSlots& Slots);

} // namespace corvalin
