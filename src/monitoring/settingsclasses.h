// The monitoring subsystem's settings classes, for the registry of every
// class the configuration file may hold.
#pragma once

namespace corvalin
{

class TSettingsClassRegistry;

void RegisterMonitoringSettingsClasses(TSettingsClassRegistry& Registry);

} // namespace corvalin
