#include "monitoring/settingsclasses.h"

#include "config/settingsclassregistry.h"
#include "monitoring/cpuloadinfo.h"
#include "monitoring/routerhealth.h"
#include "monitoring/updates.h"

namespace corvalin
{

void RegisterMonitoringSettingsClasses(TSettingsClassRegistry& Registry)
{
  Registry.Add<TRouterUpdates>();
  // Descriptions of the classes only: such an object reads nothing of the
  // machine and feeds no watchdog.
  Registry.Add<TRouterHealth>([] { return MakeSettingsObject<TRouterHealth>(THealthSources::Unattached()); });
  Registry.Add<TCPULoadInfo>([] { return MakeSettingsObject<TCPULoadInfo>(1, "/nonexistent"); });
}

} // namespace corvalin
