/*
 * Keeps the configuration status in one atomic byte, unconfigured until it is set, and gives each
 * known status its display text.
 */
#include "appliance/routerconfigurationstatus.h"

namespace corvalin
{

namespace
{
std::atomic<uint8_t> GStatus{rcUnconfigured};
} // namespace

TRouterConfigurationStatus GetRouterConfigurationStatus()
{
  // Relaxed order covers this byte alone: a new status does not show that other data written
  // before it is visible.
  return static_cast<TRouterConfigurationStatus>(GStatus.load(std::memory_order_relaxed));
}

void SetRouterConfigurationStatus(TRouterConfigurationStatus Status)
{
  GStatus.store(Status, std::memory_order_relaxed);
}

std::string RouterConfigurationStatusText(TRouterConfigurationStatus Status)
{
  switch (Status)
  {
  case rcUnconfigured:
    return "Unconfigured";
  case rcConfiguredUnlocked:
    return "Configured and Unlocked";
  case rcConfiguredLocked:
    return "Configured and Locked";
  }
  return {};
}

} // namespace corvalin
