#include "monitoring/settingsclasses.h"

#include "config/settingsclassregistry.h"
#include "monitoring/updates.h"

namespace corvalin
{

void RegisterMonitoringSettingsClasses(TSettingsClassRegistry& Registry)
{
  Registry.Add<TRouterUpdates>();
}

} // namespace corvalin
