// A configuration value that names a routing target: stored as the target's
// ID, shown and entered as its name, offered as the names of the registered
// targets of the allowed kinds. A value whose target is gone (or of a kind no
// longer allowed) reads "Invalid/non-existing" until a target of that ID
// comes back.
#pragma once

#include "config/stringlist.h"
#include "config/virtualstring.h"

#include <cstdint>
#include <string>

namespace corvalin
{

class TConfigurableBase;
class TRouteRegistry;

class TInterfaceTargetReference : public TVirtualStringEnumeration
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // Owner is told (Changed) of every value change; it may be null.
  TInterfaceTargetReference(TConfigurableBase* Owner, uint8_t KindMask, TRouteRegistry& Registry);

  void SetTargetKinds(uint8_t KindMask);
  uint8_t GetTargetKinds() const { return FKindMask; }

  bool GetText(std::string& Text) const override;
  void SetValue(TVirtualEntry Value) override;
  bool TextToValue(const std::string& Text, TVirtualEntry& Value) const override;
  bool ValueToText(TVirtualEntry Value, std::string& Text) const override;
  std::string GetVisibleName(const std::string& Text) const override;
  // An empty entry first, then the names in registration order.
  void UpdateChoices() const override;

protected:
  TRouteRegistry& Registry() const { return FRegistry; }

private:
  TConfigurableBase* FOwner;
  TRouteRegistry& FRegistry;
  uint8_t FKindMask;
  mutable TStringList FChoiceList;
};

// The default target of the routing rules, where "None" means the LAN.
class TRoutingInterfaceTargetReference : public TInterfaceTargetReference
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  using TInterfaceTargetReference::TInterfaceTargetReference;

  std::string GetVisibleName(const std::string& Text) const override;
};

} // namespace corvalin
