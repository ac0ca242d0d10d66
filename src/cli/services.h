// The command line's part of the start-up: the socket listener, created once
// the configuration is loaded and applied, bound to the loopback address and
// started once the services run.
#pragma once

namespace corvalin
{

struct TServiceSlots;

void InstallCLIServices(TServiceSlots& Slots);

} // namespace corvalin
