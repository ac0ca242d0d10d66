// The settings classes of the appliance (settingsclassregistry.h).
#pragma once

namespace corvalin
{

class TSettingsClassRegistry;

void RegisterApplianceSettingsClasses(TSettingsClassRegistry& Registry);

} // namespace corvalin
