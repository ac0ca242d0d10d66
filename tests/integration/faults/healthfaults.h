// The health monitor's fault-injection and time-scale switches. They exist
// only in corvalind_faults, the test build of the daemon (src/CMakeLists.txt),
// which the integration tests run in the sandbox; corvalind has none of it.
#pragma once

namespace corvalin
{

struct TServiceSlots;

namespace test
{

// Reads CORVALIN_HEALTH_TIMESCALE (nominal seconds per real second),
// CORVALIN_HEALTH_REBOOTDELAY (real seconds from the reboot's scheduling to its
// run, 0 to 60) and CORVALIN_HEALTH_FAULT (one of stall-routingcore,
// stall-main, low-memory, throw-cycle; armed once the services run) and wraps
// the health monitor's slots to apply them. Outside scripts/sandbox it ends the program at once
// (status 2), before anything reaches the machine.
void InstallHealthFaults(TServiceSlots& Slots);

} // namespace test
} // namespace corvalin
