/*
 * Keeps the list of VLANs, in which an item's object name is its id written as decimal text. That
 * name is the key for lookups, and FVLANId is parsed from it, so changing an id means renaming the
 * item after a check for duplicates. Entries come from AddNewItem, called directly or through
 * RegisterUsedVLANs, which fills in ids that LAN aliases and VPN tunnels use but the list does not
 * hold yet.
 */
#include "appliance/routervlans.h"

#include "appliance/routerlanaliases.h"
#include "config/itemwalk.h"
#include "foundation/log.h"

#include <charconv>

namespace corvalin
{

namespace
{

constexpr int32_t FirstVLANId = 1;
constexpr int32_t LastVLANId = 4094;

} // namespace

// The whole text must be one number that fits: "12" gives 12, while "12a", " 12", "+12", an empty
// text and an overflowing number give -1. The VLAN range is not checked here, so "5000" gives 5000
// and callers that need 1 to 4094 test for it.
int32_t VLANIdFromText(const std::string& Text)
{
  int32_t Value = -1;
  const char* End = Text.data() + Text.size();
  const auto [Ptr, Error] = std::from_chars(Text.data(), End, Value);
  if (Text.empty() || Error != std::errc() || Ptr != End)
    return -1;
  return Value;
}

const TPropertyTable& TVLAN::ClassProperties()
{
  using C = TVLAN;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollectionItem>("TVLAN")
          .Add("Description", &C::GetDescription, &C::SetDescription,
               Shown("Description", "A description for this VLAN"))
          .Add("VLANId", &C::GetVLANId, &C::SetVLANId,
               Shown("VLAN ID",
                     "This is the VLAN identifier that is used to create the VLAN tag according to "
                     "IEEE 802.1q. Valid values are 1 - 4094.")
                   .Limits(FirstVLANId, LastVLANId))
          .Build();
  return Table;
}

TVLAN::TVLAN(TConfigurableCollection& Collection) : TConfigurableCollectionItem(Collection)
{
  SetVisibleName("VLAN");
  AJAXTools().AddTool("objectbackup", "Backup", "", true, false);
  AJAXTools().AddTool("objectrestore", "Restore", "", true, false);
  SetStoredInFile(true);
  RefreshVisibleName();
}

void TVLAN::RefreshVisibleName()
{
  // The result joins name and description, as in "10 - Office", so it has to be rebuilt whenever
  // either of them changes.
  TConfigurableCollectionItem::SetVisibleName(GetObjectName() + " - " + FDescription);
}

void TVLAN::SetObjectName(const std::string& Name)
{
  TConfigurableCollectionItem::SetObjectName(Name);
  // Parsed from the stored name rather than from the argument, so the id follows what the base
  // class kept. A name that is not a number leaves -1.
  FVLANId = VLANIdFromText(GetObjectName());
  RefreshVisibleName();
}

void TVLAN::SetDescription(const std::string& Value)
{
  if (Value == FDescription)
    return;
  FDescription = Value;
  RefreshVisibleName();
  Changed(false);
}

void TVLAN::SetVLANId(int32_t Value)
{
  // Wider than the range AddNewItem accepts: 0, 4095 and 4096 pass as well. A value outside is
  // dropped without a log line.
  if (Value == FVLANId || Value < 0 || Value > LastVLANId + 2) // 4096: what the stored ids may hold
    return;
  const std::string Name = std::to_string(Value);
  // Looked up before the rename, since two items with one name could not be told apart by
  // FindItem. An unchanged id has already returned above, so the item does not collide with
  // itself.
  if (GetCollection().FindItem(Name) != nullptr)
  {
    LogFmt(lsError, "This VLAN can not be created as there already is a VLAN with the ID ", Value);
    return;
  }
  // The rename also updates FVLANId and the visible name, so neither is set here.
  SetObjectName(Name);
  Changed(false);
}

const TPropertyTable& TVLANCollection::ClassProperties()
{
  static const TPropertyTable Table =
      TPropertyTableBuilder<TVLANCollection, TSettingsList>("TVLANCollection")
          .Describe(
              "AddItem",
              Shown("Add a VLAN", "Please specify the VLAN Id (1-4094) to create").NotStored().Limits(0, 64))
          .Describe("DeleteItem", Shown("Delete a VLAN", "Deletes a VLAN entry").NotStored().Limits(0, 64))
          .Build();
  return Table;
}

TVLANCollection::TVLANCollection() : TSettingsListOf<TVLAN>(ltBackupAndSpreadsheet)
{
  SetObjectName("VLANs");
  SetVisibleName("VLAN Management");
  SetDescription(
      "You may create, name and manage VLANs here. VLAN entries you have created here may later be "
      "referenced inside VPN Tunnels, for LAN aliases and for LAN routes.");
  SetStoredInFile(true);
  ItemColumns().Add("VLANID");
  ItemColumns().Add("Description");
}

TConfigurableCollectionItem* TVLANCollection::AddNewItem(const std::string& Name, bool LogErrors)
{
  const int32_t Id = VLANIdFromText(Name);
  // Text that is not a number arrives as -1 and is refused by the same test. LogErrors only
  // silences the message; the checks apply either way.
  if (Id < FirstVLANId || Id > LastVLANId)
  {
    if (LogErrors)
      Log(lsError, "This VLAN can not be created as the ID given is illegal.");
    return nullptr;
  }
  if (FindItem(Name) != nullptr)
  {
    if (LogErrors)
      Log(lsError, "This VLAN can not be created as there already is a VLAN with the ID " + Name);
    return nullptr;
  }
  return TConfigurableCollection::AddNewItem(Name, LogErrors);
}

bool TVLANCollection::RegisterUsedVLANs(TRouterLANAliasList* Aliases, const TTunnelVLANNames& TunnelVLANs)
{
  bool Result = false;
  if (Aliases)
  {
    for (TRouterLANAlias* Alias : TItemWalk(*Aliases))
    {
      const int32_t Id = Alias->GetVLANIdValue();
      // The list is asked afresh for each alias, so two aliases on VLAN 20 lead to a single new
      // entry. Ids of 0 or below are passed over.
      if (Id > 0 && FindItem(std::to_string(Id)) == nullptr)
      {
        Log(lsInformational, "VLAN id used for LAN alias is not registered in the VLAN Manager, adding it");
        AddNewItem(std::to_string(Id), false);
        Result = true;
      }
    }
  }
  std::vector<std::string> Names;
  // Tunnel names count only if the function is set and its call returns true; names that do not
  // parse as a number are skipped.
  if (TunnelVLANs && TunnelVLANs(Names))
    for (const std::string& Name : Names)
      if (VLANIdFromText(Name) >= 0 && FindItem(Name) == nullptr)
      {
        Log(lsInformational, "VLAN id " + Name +
                                 " used for VPN Tunnel is not registered in the VLAN Manager, "
                                 "adding it");
        AddNewItem(Name, false);
        Result = true;
      }
  // True when at least one id in use was missing from the list, false when there was nothing to
  // add.
  return Result;
}

} // namespace corvalin
