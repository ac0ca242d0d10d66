// Names of the IP protocols the packet dumps show, and the table of the
// numbers that have a name.
#pragma once

#include <cstdint>
#include <string>

namespace corvalin
{

// "TCP", "UDP", ...; "Unknown" for a number without a name.
std::string IPProtocolName(uint8_t Protocol);
// Refills the table; done once at start-up before any thread reads it.
void InitKnownIPProtocols();
bool IsKnownIPProtocol(uint8_t Protocol);

} // namespace corvalin
