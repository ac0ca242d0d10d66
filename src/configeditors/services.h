// The configuration editors' steps of the daemon's start-up.
#pragma once

namespace corvalin
{

struct TServiceSlots;

void InstallConfigEditorsServices(TServiceSlots& Slots);
// The router's own web modules: captive portal, "redirect" and the
// statistics stream's "interfacestats".
void InstallRouterHTTPModules(TServiceSlots& Slots);

} // namespace corvalin
