#include "appliance/settingsclasses.h"

#include "appliance/masterconfigobject.h"
#include "config/settingsclassregistry.h"

namespace corvalin
{

// The application servers publish properties too, but they are the process's
// server, not part of the configuration tree: they are not listed here.
void RegisterApplianceSettingsClasses(TSettingsClassRegistry& Registry)
{
  Registry.Add<TMasterConfigObject>();
}

} // namespace corvalin
