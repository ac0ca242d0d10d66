// The settings classes of the tunnels (settingsclassregistry.h).
#pragma once

namespace corvalin
{

class TSettingsClassRegistry;

void RegisterTunnelsSettingsClasses(TSettingsClassRegistry& Registry);

} // namespace corvalin
