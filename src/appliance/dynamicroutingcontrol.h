// What the appliance reaches of the dynamic routing settings (built later,
// in src/dynamicrouting): the router services hold them as their
// "DynamicRouting" child, the start of the services starts the daemons, and
// a LAN apply stops them first and re-applies them at its end. The dynamic
// routing services provide this interface in the service registry.
#pragma once

namespace corvalin
{

class IDynamicRoutingControl
{
public:
  virtual ~IDynamicRoutingControl() = default;
  virtual bool IsDynamicRoutingEnabled() const = 0;
  // At the start of the services: writes the enabled daemons' files and has
  // the routing suite start what they list.
  virtual void StartDaemons() = 0;
  // First step of a LAN apply: stops the enabled daemons.
  virtual void StopDaemons() = 0;
  // After a LAN apply: rewrites and restarts the enabled daemons.
  virtual void RequestDaemonReapply() = 0;
};

} // namespace corvalin
