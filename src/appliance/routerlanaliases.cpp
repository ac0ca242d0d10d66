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

constexpr int32_t HighestTaggableId = 4095;

// The VLAN id a VLAN reference names: its entry's name read as a number
// (0 when it is none); false for values no tag can carry.
bool VLANIdOfReference(TVirtualString& Source, int32_t& Id)
{
  std::string Text;
  Source.GetText(Text);
  Id = VLANIdFromText(Text);
  if (Id < 0)
    Id = 0;
  return Id <= HighestTaggableId;
}

template <typename T>
bool StoreWhenDifferent(T& Field, const T& Value)
{
  if (Field == Value)
    return false;
  Field = Value;
  return true;
}

// The VLAN reference of an alias or route: a change of it stores the id and
// announces the item's change; ids no tag can carry are ignored.
std::unique_ptr<TConfigurableCollectionEnumeration>
VLANReference(TVLANCollection& VLANs, TConfigurableCollectionItem& Item, int32_t& Id)
{
  auto Reference = std::make_unique<TConfigurableCollectionEnumeration>(VLANs);
  Reference->SetOnChange(
      [&Item, &Id](TVirtualString& Source)
      {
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
  return [Withdraw = std::move(Withdraw)](TConfigurableCollectionItem* Item)
  {
    auto* Owner = static_cast<TItem*>(Item);
    if (Owner->RecordId != 0 && Withdraw)
      Withdraw(Owner->RecordId);
    Owner->RecordId = 0;
  };
}

} // namespace

bool ApplyAreaText(uint32_t& Area, const std::string& Text)
{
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
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollectionItem>("TRouterLANAlias")
          .Add("Name", &C::GetName, &C::SetName)
          .Add<TCIDRString>("IPAddress", &C::GetIPAddress, &C::SetIPAddress)
          .Add<TIPv4NetmaskString>("Netmask", &C::GetNetmask, &C::SetNetmask)
          .Add<TIPv4orV6String>("DefaultGateway", &C::GetDefaultGateway, &C::SetDefaultGateway)
          .Add("VLANId", &C::GetVLANId, &C::SetVLANId)
          .Add("AnnouncePrefix", &C::GetAnnouncePrefix, &C::SetAnnouncePrefix)
          .Add("DynamicRouting", &C::GetDynamicRouting, &C::SetDynamicRouting)
          .Add<TIPv4String>("Area", &C::GetArea, &C::SetArea)
          .Add<TPasswordString>("Password", &C::GetPassword, &C::SetPassword)
          .Build();
  return Table;
}

TRouterLANAlias::TRouterLANAlias(TConfigurableCollection& Collection)
    : TAddressAlias(Collection),
      FVLANId(VLANReference(static_cast<TRouterLANAliasList&>(Collection).VLANs(), *this, FVLANIdValue))
{
  TPropertyMetaDataList& M = MetaData();
  M.AddProperty("Name", "Name", "A name for this alias; the IP address will do.", true, uaReadWrite, 0, 64);
  M.AddProperty("IPAddress", "IP Address", "The IP address bound to the LAN interface.", true, uaReadWrite, 0,
                40);
  M.AddProperty("Netmask", "Netmask", "", false, uaReadWrite, 0, 40);
  M.AddProperty("DefaultGateway", "Default Gateway (VLANs only)",
                "Used only for VLAN aliases; ignored for untagged aliases.", true, uaReadWrite, 0, 40);
  M.AddProperty("VLANID", "VLAN ID",
                "The IEEE 802.1q VLAN tag. VLANs are managed in the VLAN management object; none means "
                "untagged.",
                true, uaReadWrite, 0, 4094);
  M.AddProperty("AnnouncePrefix", "Announce prefix (IPv6 only)",
                "The router announces this alias's IPv6 subnet by router advertisements, so that hosts can "
                "configure themselves.",
                true, uaReadWrite);
  M.AddProperty("DynamicRouting", "Use for Dynamic routing", "", true, uaReadWrite);
  M.AddProperty("Area", "Area (OSPF/OSPF for IPv6 only)", "", true, uaReadWrite, 0, 40);
  M.AddProperty("Password", "Areapassword (OSPF/OSPF for IPv6 only)", "", true, uaReadWrite, 0, 64);
  M.SetValueSource("VLANId", static_cast<TRouterLANAliasList&>(Collection).VLANs());
  HTMLTools().AddTool("arptable", "Ethernet ARP table tool", "", true, false);
  AJAXTools().AddTool("arptable", "Ethernet ARP table tool", "", true, false);
  AJAXTools().AddTool("objectbackup", "Backup", "", true, false);
  AJAXTools().AddTool("objectrestore", "Restore", "", true, false);
  SetStoredInFile(true);
}

void TRouterLANAlias::SetAnnouncePrefix(bool Value)
{
  if (StoreWhenDifferent(FAnnouncePrefix, Value))
    Changed(false);
}

void TRouterLANAlias::SetDynamicRouting(bool Value)
{
  if (StoreWhenDifferent(FDynamicRouting, Value))
    Changed(false);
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

void TRouterLANAlias::SetPassword(const std::string& Value)
{
  if (StoreWhenDifferent(FPassword, Value))
    Changed(false);
}

const TPropertyTable& TRouterLANAliasList::ClassProperties()
{
  using C = TRouterLANAliasList;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollection>("TRouterLANAliasList")
          .Add<std::string>("AddItem", NoGetter, &C::SetAddItem)
          .Add<TConfigurableCollectionEnumerationString>("DeleteItem", NoGetter, &C::SetDeleteItem)
          .Build();
  return Table;
}

TRouterLANAliasList::TRouterLANAliasList(TVLANCollection& VLANs, TRecordWithdrawal Withdraw)
    : TConfigurableCollectionOf<TRouterLANAlias>(), FVLANs(VLANs)
{
  SetObjectName("LANAliases");
  SetVisibleName("LAN IP Aliases");
  SetDescription(
      "LAN IP Aliases are used to allow the LAN interface to reside in multiple local IP networks. "
      "This is useful if you wish to run multiple networks connected to the LAN port connected by a "
      "switch, without using another router.");
  SetStoredInFile(true);
  SetOnItemDeleted(RecordWithdrawer<TRouterLANAlias>(std::move(Withdraw)));
  MetaData().AddProperty("AddItem", "Create a new Alias",
                         "To create a new IP Alias, enter a descriptive name for this entry:", false,
                         uaReadWrite, 0, 64);
  MetaData().AddProperty("DeleteItem", "Delete an existing Alias", "Please select the IP Alias to delete.",
                         false, uaReadWrite, 0, 64);
  for (const char* Column : {"Name", "IPAddress", "Netmask", "DefaultGateway", "VLANID"})
    ItemColumns().Add(Column);
  AddSettingsCollectionTools(AJAXTools());
}

TConfigurableCollectionItem* TRouterLANAliasList::AddNewItem(const std::string& Name, bool LogErrors)
{
  return AddAliasItem(*this, Name, LogErrors, MaxAliases);
}

// ---- TRouterLANRoute

const TPropertyTable& TRouterLANRoute::ClassProperties()
{
  using C = TRouterLANRoute;
  static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableCollectionItem>("TRouterLANRoute")
                                          .Add("Name", &C::GetName, &C::SetName)
                                          .Add<TCIDRString>("Network", &C::GetNetwork, &C::SetNetwork)
                                          .Add<TIPv4orV6String>("Gateway", &C::GetGateway, &C::SetGateway)
                                          .Add("VLANId", &C::GetVLANId, &C::SetVLANId)
                                          .Add("AnnounceViaDynamicRouting", &C::GetAnnounceViaDynamicRouting,
                                               &C::SetAnnounceViaDynamicRouting)
                                          .Build();
  return Table;
}

TRouterLANRoute::TRouterLANRoute(TConfigurableCollection& Collection)
    : TNamedItem(Collection),
      FVLANId(VLANReference(static_cast<TRouterLANRouteList&>(Collection).VLANs(), *this, FVLANIdValue))
{
  TPropertyMetaDataList& M = MetaData();
  M.AddProperty("Name", "Name",
                "Name for this route. This name for example is displayed inside Traffic Accouting.", true,
                uaReadWrite, 0, 64);
  M.AddProperty("Network", "Network", "Network address in CIDR notation", true, uaReadWrite, 2, 43);
  M.AddProperty("Gateway", "Gateway", "Gateway IP address", true, uaReadWrite, 0, 40);
  M.AddProperty("VLANID", "VLAN ID", "The VLAN the route matches on.", true, uaReadWrite, 0, 4094);
  M.AddProperty("AnnounceViaDynamicRouting", "Distribute via Dynamic routing",
                "This allows the Dynamic routing service to distribute this Additional LAN Route.", true,
                uaReadWrite);
  M.SetValueSource("VLANId", static_cast<TRouterLANRouteList&>(Collection).VLANs());
  AJAXTools().AddTool("objectbackup", "Backup", "", true, false);
  AJAXTools().AddTool("objectrestore", "Restore", "", true, false);
  SetStoredInFile(true);
}

void TRouterLANRoute::SetNetwork(const std::string& Value)
{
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
  if (Value.empty() || !IsValidIPAddress(Value))
    return;
  FGateway = Value;
  Changed(false);
}

void TRouterLANRoute::SetAnnounceViaDynamicRouting(bool Value)
{
  if (StoreWhenDifferent(FAnnounceViaDynamicRouting, Value))
    Changed(false);
}

const TPropertyTable& TRouterLANRouteList::ClassProperties()
{
  using C = TRouterLANRouteList;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollection>("TRouterLANRouteList")
          .Add<std::string>("AddItem", NoGetter, &C::SetAddItem)
          .Add<TConfigurableCollectionEnumerationString>("DeleteItem", NoGetter, &C::SetDeleteItem)
          .Build();
  return Table;
}

TRouterLANRouteList::TRouterLANRouteList(TVLANCollection& VLANs, TRecordWithdrawal Withdraw)
    : TConfigurableCollectionOf<TRouterLANRoute>(), FVLANs(VLANs)
{
  SetObjectName("AdditionalLANRoutes");
  SetVisibleName("Additional LAN Routes");
  SetDescription(
      "Additional LAN routes may be used to route networks coming in through the VPN connections to a "
      "different gateway on the LAN.");
  SetStoredInFile(true);
  SetOnItemDeleted(RecordWithdrawer<TRouterLANRoute>(std::move(Withdraw)));
  MetaData().AddProperty("AddItem", "Create a new route entry",
                         "Enter a name for the new route entry to create.", false, uaReadWrite, 0, 64);
  MetaData().AddProperty("DeleteItem", "Delete an existing route entry",
                         "Please select the route entry to delete.", false, uaReadWrite, 0, 64);
  for (const char* Column : {"Name", "Network", "Gateway", "VLANID"})
    ItemColumns().Add(Column);
  AddSettingsCollectionTools(AJAXTools());
}

// ---- TOSPFInterfaceSettings

const TPropertyTable& TOSPFInterfaceSettings::ClassProperties()
{
  using C = TOSPFInterfaceSettings;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TOSPFInterfaceSettings")
          .Add<TIPv4String>("Area", &C::GetArea, &C::SetArea)
          .Add<TPasswordString>("Password", &C::GetPassword, &C::SetPassword)
          // Dynamic routing reads them; no user interface offers them.
          .Add("HelloInterval", &C::GetHelloInterval, &C::SetHelloInterval, Hidden)
          .Add("DeadInterval", &C::GetDeadInterval, &C::SetDeadInterval, Hidden)
          .Build();
  return Table;
}

TOSPFInterfaceSettings::TOSPFInterfaceSettings()
{
  SetObjectName("OSPFInterfaceSettings");
  SetVisibleName("OSPF/OSPF for IPv6 interface settings");
  SetStoredInFile(true);
  MetaData().AddProperty("Area", "Area",
                         "Adds the interface to the configured area so that OSPF/OSPF for IPv6 can build "
                         "neighbourships; only interfaces in the same area exchange routes.",
                         true, uaReadWrite, 0, 40);
  MetaData().AddProperty("Password", "Password (optional)",
                         "Defines if a password should be used for this area.", true, uaReadWrite, 0, 64);
}

std::string TOSPFInterfaceSettings::GetArea() const
{
  return IPv4ToStr(FArea);
}

void TOSPFInterfaceSettings::SetArea(const std::string& Value)
{
  if (ApplyAreaText(FArea, Value))
    Changed(false);
}

void TOSPFInterfaceSettings::SetPassword(const std::string& Value)
{
  if (StoreWhenDifferent(FPassword, Value))
    Changed(false);
}

void TOSPFInterfaceSettings::SetHelloInterval(int32_t Value)
{
  if (Value >= 1 && Value <= 65535 && StoreWhenDifferent(FHelloInterval, Value))
    Changed(false);
}

void TOSPFInterfaceSettings::SetDeadInterval(int32_t Value)
{
  if (Value >= 1 && Value <= 65535 && StoreWhenDifferent(FDeadInterval, Value))
    Changed(false);
}

} // namespace corvalin
