// The HTTP server's steps of the daemon's start-up.
#pragma once

namespace corvalin
{

struct TServiceSlots;

void InstallHTTPServerServices(TServiceSlots& Slots);

} // namespace corvalin
