// The process-wide counter from which every tunnel takes its SNMP identifier
// (and so its interface and private-table row numbers). The SNMP settings keep
// its value in the configuration, so that a tunnel keeps its rows' numbers
// across restarts; it lives here because both the settings and the tunnels
// come before the SNMP agent.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvalin
{

std::atomic<uint32_t>& SNMPIDCounter();

// Raises the counter by one and returns the new value.
inline uint32_t NextSNMPID()
{
  return SNMPIDCounter().fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace corvalin
