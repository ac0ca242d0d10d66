/*
 * Lets a configuration value hold a routing target's ID while showing its current name, by asking
 * the route registry on each conversion. Text entered goes through TextToValue, which looks the
 * name up and checks its kind; reading goes back through ValueToText, so a renamed or removed
 * target shows at once. The kind mask steers both directions and the choice list, and changing it
 * rebuilds that list. The derived class changes only the display name.
 */
#include "routingcore/interfacetargetreference.h"

#include "config/configurable.h"
#include "config/propertytable.h"
#include "routingcore/routeregistry.h"

namespace corvalin
{

namespace
{

const char* const UnresolvedTargetText = "Invalid/non-existing";

bool IsBlank(const std::string& Text)
{
  return Text.find_first_not_of(" \t\r\n") == std::string::npos;
}

} // namespace

const TPropertyTable& TInterfaceTargetReference::ClassProperties()
{
  return InheritedPropertyTable<TInterfaceTargetReference, TVirtualStringEnumeration>(
      "TInterfaceTargetReference");
}

TInterfaceTargetReference::TInterfaceTargetReference(TConfigurableBase* Owner, uint8_t KindMask,
                                                     TRouteRegistry& Registry)
    : TVirtualStringEnumeration(FChoiceList, NoRouteTarget, true, false), FOwner(nullptr),
      FRegistry(Registry), FKindMask(KindMask)
{
  // No owner yet: setting the initial text is no change of the owner's.
  SetText(UnresolvedTargetText);
  FOwner = Owner;
}

void TInterfaceTargetReference::SetTargetKinds(uint8_t KindMask)
{
  if (KindMask == FKindMask)
    return;
  // The stored value is left alone: an ID of a kind now excluded reads as unresolved, and reads as
  // its name again once the mask admits that kind.
  FKindMask = KindMask;
  UpdateChoices();
}

bool TInterfaceTargetReference::GetText(std::string& Text) const
{
  if (ValueToText(GetValue(), Text))
    return true;
  Text = GetFreeText().empty() ? std::string(UnresolvedTargetText) : GetFreeText();
  return false;
}

void TInterfaceTargetReference::SetValue(TVirtualEntry Value)
{
  // Read before the base class stores the new value, so that setting the same value again does not
  // notify the owner.
  const TVirtualEntry old = GetValue();
  TVirtualStringEnumeration::SetValue(Value);
  if (FOwner != nullptr && old != Value)
    FOwner->Changed(false);
}

bool TInterfaceTargetReference::TextToValue(const std::string& Text, TVirtualEntry& Value) const
{
  const int32_t id = FRegistry.GetTargetID(Text);
  const bool ok = FRegistry.TargetHasKind(id, FKindMask);
  Value = ok ? id : 0;
  return ok;
}

bool TInterfaceTargetReference::ValueToText(TVirtualEntry Value, std::string& Text) const
{
  // The range test comes before the narrowing casts: 4294967297 would otherwise turn into 1 and
  // show the name of an unrelated target.
  if (Value < INT32_MIN || Value > INT32_MAX || !FRegistry.TargetHasKind(int32_t(Value), FKindMask))
  {
    Text.clear();
    return false;
  }
  Text = FRegistry.GetTargetName(int32_t(Value));
  return true;
}

std::string TInterfaceTargetReference::GetVisibleName(const std::string& Text) const
{
  return FRegistry.GetTargetDisplayName(Text);
}

void TInterfaceTargetReference::UpdateChoices() const
{
  FChoiceList.Clear();
  FChoiceList.Add("");
  for (const auto& name : FRegistry.GetTargetNames(FKindMask))
    FChoiceList.Add(name);
}

const TPropertyTable& TRoutingInterfaceTargetReference::ClassProperties()
{
  return InheritedPropertyTable<TRoutingInterfaceTargetReference, TInterfaceTargetReference>(
      "TRoutingInterfaceTargetReference");
}

std::string TRoutingInterfaceTargetReference::GetVisibleName(const std::string& Text) const
{
  const std::string display = TInterfaceTargetReference::GetVisibleName(Text);
  return display == "None" || IsBlank(display) ? "LAN" : display;
}

} // namespace corvalin
