// The HTTP server's steps of the daemon's start-up.
#pragma once

namespace corvalin
{

struct TServiceSlots;

void InstallHTTPServerServices(TServiceSlots& Slots);
// The local services' access lists: the processor the routing core asks and
// the web ports' gate.
void InstallLocalServiceACLServices(TServiceSlots& Slots);

} // namespace corvalin
