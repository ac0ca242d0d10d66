// "RouterLoggingSettings", the "Logging & Maintenance" object under the
// configuration root. Today it holds the hardware health object
// (RouterHealth), which the health monitor's start-up step hands over (the
// monitoring subsystem owns it) and takes back before it is freed; the
// logging, syslog, time zone and maintenance settings join it here.
#pragma once

#include "config/configurableobject.h"

namespace corvalin
{

class TRouterLoggingSettings : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TRouterLoggingSettings();

  // None until the health monitor runs.
  TConfigurableObject* GetRouterHealth() const { return FRouterHealth; }
  // Not published as a setter: handed over once by the health monitor.
  void SetRouterHealth(TConfigurableObject* Health);

private:
  TConfigurableObject* FRouterHealth = nullptr;
};

} // namespace corvalin
