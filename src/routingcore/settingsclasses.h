// The settings classes of the routing core (settingsclassregistry.h).
#pragma once

namespace corvalin
{

class TSettingsClassRegistry;

void RegisterRoutingCoreSettingsClasses(TSettingsClassRegistry& Registry);

} // namespace corvalin
