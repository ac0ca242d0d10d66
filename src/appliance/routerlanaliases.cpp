/*
 * Builds the property tables, defaults and setters of LAN aliases, LAN routes and the OSPF
 * interface settings. Setters check a text first and announce a change only after storing it, so
 * refused input leaves the old value in place. Aliases and routes hold a reference into the VLAN
 * collection, and its change handler copies the numeric id into the item, where other code reads
 * it as a plain number. Each list takes a withdrawal callback and runs it when an item is deleted,
 * which ties the item's RecordId to its published record.
 */
#include "appliance/routerlanaliases.h"

#include "appliance/routervlans.h"
#include "config/configtoollist.h"
#include "config/configtypes.h"
#include "config/propertydeclaration.h"
#include "foundation/inputvalidation.h"
#include "foundation/ipaddress.h"

namespace corvalin
{

namespace
{

// 802.1Q ids have 12 bits, so 4095 is the largest number that fits a tag, while 4094 is the
// largest id offered for use. The property limits take the lower bound and the reference check the
// upper one.
constexpr int32_t LastVLANId = 4094;
constexpr int32_t HighestTaggableId = 4095;

// The VLAN id a VLAN reference names: its entry's name read as a number
// (0 when it is none); false for values no tag can carry.
bool VLANIdOfReference(TVirtualString& Source, int32_t& Id)
{
  // A negative result counts as 0, which means untagged. An id of 4095 still passes and 4096 gives
  // false, although Id has been overwritten by then, so callers must look at the result before
  // using it.
  std::string Text;
  Source.GetText(Text);
  Id = VLANIdFromText(Text);
  if (Id < 0)
    Id = 0;
  return Id <= HighestTaggableId;
}

// The VLAN reference of an alias or route: a change of it stores the id and
// announces the item's change; ids no tag can carry are ignored.
std::unique_ptr<TConfigurableCollectionEnumeration>
VLANReference(TVLANCollection& VLANs, TConfigurableCollectionItem& Item, int32_t& Id)
{
  // The handler keeps references to the item and to its id field, so the enumeration must not
  // outlive the item. The item owns the enumeration through a unique_ptr member, which keeps to
  // that.
  auto Reference = std::make_unique<TConfigurableCollectionEnumeration>(VLANs);
  Reference->SetOnChange(
      [&Item, &Id](TVirtualString& Source)
      {
        // The id is read into a local first, so that a refused reference leaves the stored id
        // untouched and announces nothing.
        int32_t Value = 0;
        if (!VLANIdOfReference(Source, Value))
          return;
        Id = Value;
        Item.Changed(false);
      });
  return Reference;
}

// Withdraws the record of a deleted alias or route.
template <typename TItem>
TItemProcedure RecordWithdrawer(TRecordWithdrawal Withdraw)
{
  // The static cast is unchecked: the handler must be set on a list whose items really are of type
  // TItem. An item with RecordId 0 has no record to withdraw, and an empty callback is skipped.
  return [Withdraw = std::move(Withdraw)](TConfigurableCollectionItem* Item)
  {
    auto* Owner = static_cast<TItem*>(Item);
    if (Owner->RecordId != 0 && Withdraw)
      Withdraw(Owner->RecordId);
    // Clearing the id keeps a second run for the same item from withdrawing the record again.
    Owner->RecordId = 0;
  };
}

} // namespace

bool ApplyAreaText(uint32_t& Area, const std::string& Text)
{
  // The result tells the caller whether to announce a change. Text equal to the current area and
  // text that does not parse both give false and leave Area alone.
  uint32_t Value = 0;
  if (Text == IPv4ToStr(Area) || !StrToIPv4(Text, Value))
    return false;
  Area = Value;
  return true;
}

// ---- TRouterLANAlias

const TPropertyTable& TRouterLANAlias::ClassProperties()
{
  using C = TRouterLANAlias;
  // Built once, on first use, and shared by all aliases. Netmask is not stored because the CIDR
  // text of IPAddress already carries the prefix. AnnouncePrefix and Password have no setter of
  // their own and go through StoredField straight into their fields.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollectionItem>("TRouterLANAlias")
          .Add("Name", &C::GetName, &C::SetName,
               Shown("Name", "A name for this alias; the IP address will do.").Limits(0, 64))
          .Add<TCIDRString>("IPAddress", &C::GetIPAddress, &C::SetIPAddress,
                            Shown("IP Address", "The IP address bound to the LAN interface.").Limits(0, 40))
          .Add<TIPv4NetmaskString>("Netmask", &C::GetNetmask, &C::SetNetmask,
                                   Shown("Netmask", "").NotStored().Limits(0, 40))
          .Add<TIPv4orV6String>("DefaultGateway", &C::GetDefaultGateway, &C::SetDefaultGateway,
                                Shown("Default Gateway (VLANs only)",
                                      "Used only for VLAN aliases; ignored for untagged aliases.")
                                    .Limits(0, 40))
          .Add("VLANId", &C::GetVLANId, &C::SetVLANId,
               Shown("VLAN ID", "The IEEE 802.1q VLAN tag. VLANs are managed in the VLAN management object; "
                                "none means untagged.")
                   .Limits(0, LastVLANId))
          .Add("AnnouncePrefix", &C::FAnnouncePrefix, StoredField(&C::FAnnouncePrefix),
               Shown("Announce prefix (IPv6 only)",
                     "The router announces this alias's IPv6 subnet by router advertisements, so that hosts "
                     "can configure themselves."))
          .Add("DynamicRouting", &C::GetDynamicRouting, &C::SetDynamicRouting,
               Shown("Use for Dynamic routing", ""))
          .Add<TIPv4String>("Area", &C::GetArea, &C::SetArea,
                            Shown("Area (OSPF/OSPF for IPv6 only)", "").Limits(0, 40))
          .Add<TPasswordString>("Password", &C::FPassword, StoredField(&C::FPassword),
                                Shown("Areapassword (OSPF/OSPF for IPv6 only)", "").Limits(0, 64))
          .Build();
  return Table;
}

// The collection must be a TRouterLANAliasList, since the cast to it is unchecked. FVLANIdValue is
// declared after FVLANId and gets its 0 later, so only its address may be used while the reference
// is being made.
TRouterLANAlias::TRouterLANAlias(TConfigurableCollection& Collection)
    : TAddressAlias(Collection),
      FVLANId(VLANReference(static_cast<TRouterLANAliasList&>(Collection).VLANs(), *this, FVLANIdValue))
{
  // The choices are the VLANs of this alias's own list.
  MetaData().SetValueSource("VLANId", static_cast<TRouterLANAliasList&>(Collection).VLANs());
  HTMLTools().AddTool("arptable", "Ethernet ARP table tool", "", true, false);
  AJAXTools().AddTool("arptable", "Ethernet ARP table tool", "", true, false);
  AJAXTools().AddTool("ping", "Ping tool", "", true, false);
  AJAXTools().AddTool("traceroute", "Traceroute tool", "", true, false);
  AJAXTools().AddTool("objectbackup", "Backup", "", true, false);
  AJAXTools().AddTool("objectrestore", "Restore", "", true, false);
  SetStoredInFile(true);
}

std::string TRouterLANAlias::GetArea() const
{
  return IPv4ToStr(FArea);
}

void TRouterLANAlias::SetArea(const std::string& Value)
{
  if (ApplyAreaText(FArea, Value))
    Changed(false);
}

const TPropertyTable& TRouterLANAliasList::ClassProperties()
{
  return AliasListProperties<TRouterLANAliasList>("TRouterLANAliasList");
}

// The VLAN collection is kept by reference and handed to each alias, so it must outlive the list.
TRouterLANAliasList::TRouterLANAliasList(TVLANCollection& VLANs, TRecordWithdrawal Withdraw)
    : TSettingsListOf<TRouterLANAlias>(ltBackupAndSpreadsheet), FVLANs(VLANs)
{
  SetObjectName("LANAliases");
  SetVisibleName("LAN IP Aliases");
  SetDescription(
      "LAN IP Aliases are used to allow the LAN interface to reside in multiple local IP networks. "
      "This is useful if you wish to run multiple networks connected to the LAN port connected by a "
      "switch, without using another router.");
  SetStoredInFile(true);
  SetOnItemDeleted(RecordWithdrawer<TRouterLANAlias>(std::move(Withdraw)));
  for (const char* Column : {"Name", "IPAddress", "Netmask", "DefaultGateway", "VLANID"})
    ItemColumns().Add(Column);
}

TConfigurableCollectionItem* TRouterLANAliasList::AddNewItem(const std::string& Name, bool LogErrors)
{
  // The limit of 256 aliases is passed on here, so that the shared helper can refuse a new item
  // once the list is full.
  return AddAliasItem(*this, Name, LogErrors, MaxAliases);
}

// ---- TRouterLANRoute

const TPropertyTable& TRouterLANRoute::ClassProperties()
{
  using C = TRouterLANRoute;
  // The upper limit of 43 for Network fits the longest plain IPv6 text with its prefix: 39
  // characters for the address and 4 for "/128".
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollectionItem>("TRouterLANRoute")
          .Add("Name", &C::GetName, &C::SetName,
               Shown("Name",
                     "Name for this route. This name for example is displayed inside Traffic Accouting.")
                   .Limits(0, 64))
          .Add<TCIDRString>("Network", &C::GetNetwork, &C::SetNetwork,
                            Shown("Network", "Network address in CIDR notation").Limits(2, 43))
          .Add<TIPv4orV6String>("Gateway", &C::GetGateway, &C::SetGateway,
                                Shown("Gateway", "Gateway IP address").Limits(0, 40))
          .Add("VLANId", &C::GetVLANId, &C::SetVLANId,
               Shown("VLAN ID", "The VLAN the route matches on.").Limits(0, LastVLANId))
          .Add("AnnounceViaDynamicRouting", &C::FAnnounceViaDynamicRouting,
               StoredField(&C::FAnnounceViaDynamicRouting),
               Shown("Distribute via Dynamic routing",
                     "This allows the Dynamic routing service to distribute this Additional LAN Route."))
          .Build();
  return Table;
}

// As with aliases, the owner must be the matching list type, here TRouterLANRouteList, because its
// VLANs are reached through an unchecked cast.
TRouterLANRoute::TRouterLANRoute(TConfigurableCollection& Collection)
    : TNamedItem(Collection),
      FVLANId(VLANReference(static_cast<TRouterLANRouteList&>(Collection).VLANs(), *this, FVLANIdValue))
{
  MetaData().SetValueSource("VLANId", static_cast<TRouterLANRouteList&>(Collection).VLANs());
  AJAXTools().AddTool("objectbackup", "Backup", "", true, false);
  AJAXTools().AddTool("objectrestore", "Restore", "", true, false);
  SetStoredInFile(true);
}

void TRouterLANRoute::SetNetwork(const std::string& Value)
{
  // Setting the same text again ends here, so it announces no change.
  if (Value == FNetwork.CIDRString())
    return;
  TCIDR Candidate(true);
  // Host bits make it no network: refused like any invalid text.
  if (!Candidate.Parse(Value) || !(Candidate.Address == Candidate.Network))
    return;
  FNetwork.SetCIDRString(Value);
  Changed(false);
}

void TRouterLANRoute::SetGateway(const std::string& Value)
{
  // The text is not compared with the old one, so setting the same valid gateway again also
  // announces a change.
  if (Value.empty() || !IsValidIPAddress(Value))
    return;
  FGateway = Value;
  Changed(false);
}

const TPropertyTable& TRouterLANRouteList::ClassProperties()
{
  // Adds only captions and length limits for the AddItem and DeleteItem properties. Neither is
  // stored, because they are commands and not settings.
  static const TPropertyTable Table =
      TPropertyTableBuilder<TRouterLANRouteList, TSettingsList>("TRouterLANRouteList")
          .Describe("AddItem",
                    Shown("Create a new route entry", "Enter a name for the new route entry to create.")
                        .NotStored()
                        .Limits(0, 64))
          .Describe("DeleteItem",
                    Shown("Delete an existing route entry", "Please select the route entry to delete.")
                        .NotStored()
                        .Limits(0, 64))
          .Build();
  return Table;
}

TRouterLANRouteList::TRouterLANRouteList(TVLANCollection& VLANs, TRecordWithdrawal Withdraw)
    : TSettingsListOf<TRouterLANRoute>(ltBackupAndSpreadsheet), FVLANs(VLANs)
{
  SetObjectName("AdditionalLANRoutes");
  SetVisibleName("Additional LAN Routes");
  SetDescription(
      "Additional LAN routes may be used to route networks coming in through the VPN connections to a "
      "different gateway on the LAN.");
  SetStoredInFile(true);
  // The handler casts deleted items to TRouterLANRoute, so the template argument must stay the
  // item type of this list.
  SetOnItemDeleted(RecordWithdrawer<TRouterLANRoute>(std::move(Withdraw)));
  for (const char* Column : {"Name", "Network", "Gateway", "VLANID"})
    ItemColumns().Add(Column);
}

// ---- TOSPFInterfaceSettings

const TPropertyTable& TOSPFInterfaceSettings::ClassProperties()
{
  using C = TOSPFInterfaceSettings;
  // Both intervals are held to 1 to 65535 by their setters. Their defaults of 10 and 40 let four
  // hello intervals pass within one dead interval.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TOSPFInterfaceSettings")
          .Add<TIPv4String>("Area", &C::GetArea, &C::SetArea,
                            Shown("Area",
                                  "Adds the interface to the configured area so that OSPF/OSPF for IPv6 "
                                  "can build neighbourships; only interfaces in the same area exchange "
                                  "routes.")
                                .Limits(0, 40))
          .Add<TPasswordString>(
              "Password", &C::FPassword, StoredField(&C::FPassword),
              Shown("Password (optional)", "Defines if a password should be used for this area.")
                  .Limits(0, 64))
          // Dynamic routing reads them; no user interface offers them.
          .Add("HelloInterval", &C::FHelloInterval, StoredField(&C::FHelloInterval, InRange(1, 65535)),
               Hidden)
          .Add("DeadInterval", &C::FDeadInterval, StoredField(&C::FDeadInterval, InRange(1, 65535)), Hidden)
          .Build();
  return Table;
}

TOSPFInterfaceSettings::TOSPFInterfaceSettings()
{
  SetObjectName("OSPFInterfaceSettings");
  SetVisibleName("OSPF/OSPF for IPv6 interface settings");
  SetStoredInFile(true);
}

std::string TOSPFInterfaceSettings::GetArea() const
{
  return IPv4ToStr(FArea);
}

void TOSPFInterfaceSettings::SetArea(const std::string& Value)
{
  // ApplyAreaText reports whether the area was replaced, so repeated or invalid text causes no
  // change notice.
  if (ApplyAreaText(FArea, Value))
    Changed(false);
}

} // namespace corvalin
