// The VLANs the appliance works with ("VLAN Management"): entries named by
// their id (1 to 4094), referenced by LAN aliases, additional LAN routes and
// tunnels. The routing settings own the list; at start-up every id that an
// alias or a tunnel uses without an entry is registered.
#pragma once

#include "config/settingslist.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvalin
{

class TRouterLANAliasList;

class TVLAN : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TVLAN(TConfigurableCollection& Collection);

  // True also for a fresh entry whose id is still -1: only 0 is no VLAN.
  bool IsValid() const override { return FVLANId != 0; }
  // The name is the id: it sets VLANId (-1 when the name is no number).
  void SetObjectName(const std::string& Name) override;

  const std::string& GetDescription() const { return FDescription; }
  void SetDescription(const std::string& Value);
  int32_t GetVLANId() const { return FVLANId; }
  // 0 to 4096 only; an id another entry has is refused with an Error line.
  void SetVLANId(int32_t Value);

private:
  void RefreshVisibleName();

  std::string FDescription;
  int32_t FVLANId = -1;
};

// Where the registration learns the VLAN names the tunnels use: false when
// the tunnel list is busy (the tunnels are then skipped).
using TTunnelVLANNames = std::function<bool(std::vector<std::string>& Names)>;

class TVLANCollection : public TSettingsListOf<TVLAN>
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TVLANCollection();

  // Refuses names that are no id in 1 .. 4094 and ids that exist (names
  // compare as typed: "05" is not "5").
  TConfigurableCollectionItem* AddNewItem(const std::string& Name, bool LogErrors) override;

  // Adds an entry for every VLAN id the aliases or the tunnels use without
  // one; true when it tried to add any.
  bool RegisterUsedVLANs(TRouterLANAliasList* Aliases, const TTunnelVLANNames& TunnelVLANs);
};

// The decimal value of Text, -1 when it is not a plain decimal number.
int32_t VLANIdFromText(const std::string& Text);

} // namespace corvalin
