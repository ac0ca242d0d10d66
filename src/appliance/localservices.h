// The appliance's own services as configuration objects: TLocalService is
// the base of each (its Enabled switch and the apply action), TLocalServices
// the group under the configuration root ("RouterServices") that holds them.
#pragma once

#include "config/configurableobject.h"

namespace corvalin
{

class TLocalService : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  bool GetEnabled() const { return FEnabled; }
  void SetEnabled(bool Value) { StoreChanged(FEnabled, Value); }
  // Any written value applies (the user interfaces write true).
  virtual void SetApplySettings(bool) {}

protected:
  explicit TLocalService(bool Enabled) : FEnabled(Enabled) {}

private:
  bool FEnabled;
};

} // namespace corvalin
