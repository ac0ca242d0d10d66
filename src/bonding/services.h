#pragma once

namespace corvalin
{

struct TServiceSlots;

// The bonding engine, made before the routing core thread that drives it.
void InstallBondingServices(TServiceSlots& Slots);

} // namespace corvalin
