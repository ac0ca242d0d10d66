// How far the appliance is configured: one process-wide byte that the start-up
// sets, the initial LAN setup protocol reports and the remote configuration
// upload checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace corvalin
{

enum TRouterConfigurationStatus : uint8_t
{
  rcUnconfigured = 0,
  rcConfiguredUnlocked = 1,
  rcConfiguredLocked = 2,
};

TRouterConfigurationStatus GetRouterConfigurationStatus();
void SetRouterConfigurationStatus(TRouterConfigurationStatus Status);

// "Unconfigured", "Configured and Unlocked", "Configured and Locked"; empty
// for any other value.
std::string RouterConfigurationStatusText(TRouterConfigurationStatus Status);

} // namespace corvalin
