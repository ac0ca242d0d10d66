// The QoS templates: one class and rule collection that carry no traffic by
// themselves; tunnels, the VPN client settings and the client groups copy
// them on request. They also hold the built-in default set, which fills them
// on the device's first start and can be restored at any time. Whether the
// first start has been is stored with them, so that an administrator who
// emptied the templates keeps them empty across restarts.
#pragma once

#include "config/configurableobject.h"
#include "tunnels/trafficclasses.h"
#include "tunnels/trafficrules.h"
#include "tunnels/tunnelenvironment.h"

#include <memory>

namespace corvalin
{

class TQoSTemplates : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TQoSTemplates();
  ~TQoSTemplates() override;

  TTunnelTrafficClassCollection* GetTrafficClasses() const { return FTrafficClasses.get(); }
  TTrafficRuleCollection* GetTrafficRules() const { return FTrafficRules.get(); }
  TQoSSettings Settings() const { return {FTrafficClasses.get(), FTrafficRules.get()}; }

  // Any value written replaces classes and rules by the default set.
  void SetRestoreManufacturingDefaults(bool Value);
  void RestoreManufacturingDefaults();

  bool GetDefaultsApplied() const { return FDefaultsApplied; }
  void SetDefaultsApplied(bool Value) { StoreChanged(FDefaultsApplied, Value); }
  // The start-up's step: the first start fills empty templates (at most one
  // class, no rule) with the default set and remembers that it ran; true
  // when it filled them now.
  bool ApplyDefaultsOnFirstStart();

private:
  // Declared before the rules, which refer to them, so that they go last.
  std::unique_ptr<TTunnelTrafficClassCollection> FTrafficClasses;
  std::unique_ptr<TTrafficRuleCollection> FTrafficRules;
  bool FDefaultsApplied = false;
};

// The default set into any class and rule collection (the rules over those
// classes): both are cleared first.
void FillManufacturingDefaults(TTunnelTrafficClassCollection& Classes, TTrafficRuleCollection& Rules);

} // namespace corvalin
