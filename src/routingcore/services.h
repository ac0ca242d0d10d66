// The routing core's part of the daemon's start-up and stop.
#pragma once

namespace corvalin
{

struct TServiceSlots;

// The transfer networks of the routing settings by default: tun0 takes the
// lower half of each, tun1 the upper.
inline constexpr const char* DefaultTransferNetwork = "172.23.0.0/16";
inline constexpr const char* DefaultV6TransferNetwork = "fdae:b02f:ccb6:0d85:7369:6a87:fa62:0/112";

// The route registry with the routing settings, the routing core thread
// (built with the router services, started after them), tun0 and tun1
// and the stop's
// disconnect of every tunnel.
void InstallRoutingCoreServices(TServiceSlots& Slots);

} // namespace corvalin
