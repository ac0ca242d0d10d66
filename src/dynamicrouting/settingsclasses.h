// The settings classes of the dynamic routing (settingsclassregistry.h).
#pragma once

namespace corvalin
{

class TSettingsClassRegistry;

void RegisterDynamicRoutingSettingsClasses(TSettingsClassRegistry& Registry);

} // namespace corvalin
