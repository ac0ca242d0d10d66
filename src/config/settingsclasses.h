// The settings classes of the configuration core (settingsclassregistry.h).
#pragma once

namespace corvalin
{

class TSettingsClassRegistry;

void RegisterConfigSettingsClasses(TSettingsClassRegistry& Registry);

} // namespace corvalin
