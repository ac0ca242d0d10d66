/*
 * Manages the address pools, accounts and QoS settings of VPN clients, for segment 0 and for
 * groups bound to other segments. Each group reaches the main settings through its collection,
 * because the main settings check every new pool against the LAN and the other pools and own the
 * publisher of LAN records. A pool change runs through ApplyPool and then, once the object is
 * loaded, PublishPoolRecord; during loading the record waits for Loaded. Each pool keeps the ID of
 * its published record so that it can be replaced or withdrawn. On destruction the groups must go
 * before the publisher they use.
 */
#include "tunnels/vpnclientsettings.h"

#include "appliance/lanrecord.h"
#include "foundation/cidr.h"
#include "foundation/log.h"
#include "foundation/sharedmessageclient.h"
#include "tunnels/qossettingscopy.h"

#include <cstring>

namespace corvalin
{

namespace
{

constexpr const char* PoolDescription =
    "Connecting clients get an address from this pool, given in CIDR notation (for example 10.10.0.0/24); it "
    "must hold at least as many addresses as clients connect at once. The first address is this "
    "appliance's. Clients using a private pool need an outbound NAT entry to reach the internet.";

constexpr const char* ClassesDescription = "QoS Traffic classes used for different kinds of traffic";
constexpr const char* RulesDescription =
    "QoS Traffic rules used to sort the incoming traffic into the traffic configured classes";
constexpr const char* CopyDescription =
    "Do wish to copy all traffic classes and rules defined in the [i]QoS rules and classes templates[/i] "
    "object in here? Warning, all traffic classes and rules defined for VPN Clients will be overwritten!";

// Two IPv4 networks share an address.
bool NetworksOverlap(const TCIDR& A, const TCIDR& B)
{
  return A.ContainsAddress(B.Network) || B.ContainsAddress(A.Network);
}

// True for non-empty text that parses as an IPv4 network. The options are set before the text
// because they govern how it is parsed. On false, Network shouldn't be used.
bool ParseNetwork(const std::string& Text, bool AllowHostAddress, TCIDR& Network)
{
  Network.AllowHostAddress = AllowHostAddress;
  Network.EmptyMeansAny = false;
  Network.SetCIDRString(Text);
  return !Text.empty() && !Network.CIDRString().empty() && !Network.IsIPv6;
}

void CopyFromTemplates(const TTunnelEnvironment& Environment, TTunnelTrafficClassCollection& Classes,
                       TTrafficRuleCollection& Rules)
{
  // The template source is optional, and it may also return without classes or rules; in both
  // cases the target collections stay untouched.
  if (!Environment.QoSTemplates)
    return;
  const TQoSSettings Templates = Environment.QoSTemplates();
  // The rules' default class is the settings' own.
  if (Templates.Classes && Templates.Rules)
    CopyQoSSettings(*Templates.Classes, *Templates.Rules, Classes, Rules, false);
}

} // namespace

// ---- segmented groups

const TPropertyTable& TSegmentedVPNClientSettings::ClassProperties()
{
  using C = TSegmentedVPNClientSettings;
  // One table serves all groups. CopyQoSTemplateToSettings has no getter and isn't stored, since
  // it acts as a command and not as a value.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollectionItem>("TSegmentedVPNClientSettings")
          .Add("Name", &C::GetName, &C::SetName, Shown("Name", "Unique name for this group").Limits(0, 64))
          .Add("Accounts", &C::GetAccounts, Shown("Accounts", "The VPN client accounts of this group."))
          .Add("IPPool", &C::GetIPPool, &C::SetIPPool, Shown("Client IP Pool", PoolDescription).Limits(2, 43))
          .Add("TunnelSegmentationID", &C::GetTunnelSegmentationID, &C::SetTunnelSegmentationID,
               Shown(
                   "Tunnel Segmentation ID",
                   "This is the Tunnel segmentation ID to be used for clients connecting. Clients will only "
                   "be able to talk to other clients and tunnels with this segmentation ID, LAN aliases with "
                   "this VLAN Id, and the default untagged LAN interface.")
                   .Limits(0, 4094))
          .Add("TrafficClasses", &C::GetTrafficClasses, Shown("QoS Traffic classes", ClassesDescription))
          .Add("TrafficRules", &C::GetTrafficRules, Shown("QoS Traffic rules", RulesDescription))
          .Add("ClientRouting", &C::GetClientRouting,
               Shown("Client's Routing settings", "Routes, gateway and DNS servers pushed to the clients."))
          .Add<bool>("CopyQoSTemplateToSettings", NoGetter, &C::SetCopyQoSTemplateToSettings,
                     Shown("Copy QoS templates to here", CopyDescription).NotStored())
          .Build();
  return Table;
}

// Builds the parts in the order they depend on each other: routing before the accounts that refer
// to it, classes before the rules, and accounts before the segment choice, which lists their VLAN
// collection.
TSegmentedVPNClientSettings::TSegmentedVPNClientSettings(TConfigurableCollection& Collection)
    : TConfigurableCollectionItem(Collection), FRouting(std::make_unique<TVPNClientRoutingSettings>())
{
  // The cast is unchecked, so a group may only be created in a
  // TSegmentedVPNClientSettingsCollection. Owner can be null, in which case the accounts get a
  // default environment.
  TVPNClientSettings* Owner = static_cast<TSegmentedVPNClientSettingsCollection&>(Collection).OwnerSettings();
  FAccounts = std::make_unique<TClientTunnelList>(Owner, FPool, *FRouting,
                                                  Owner ? Owner->Environment() : TTunnelEnvironment{});
  FTrafficClasses = std::make_unique<TTunnelTrafficClassCollection>(nullptr);
  FTrafficRules = std::make_unique<TTrafficRuleCollection>(*FTrafficClasses);
  FAccounts->SetClassesReference(FTrafficClasses.get());
  FAccounts->SetRulesReference(FTrafficRules.get());
  FSegmentation = std::make_unique<TConfigurableCollectionEnumeration>(FAccounts->VLANCollection());
  // The callback captures this object, which also owns the enumeration, so the callback lasts no
  // longer than the group does.
  FSegmentation->SetOnChange(
      [this](TVirtualString& Choice)
      {
        std::string Text;
        Choice.GetText(Text);
        SegmentationIDChanged(Text);
      });
  for (TConfigurableBase* Child : std::initializer_list<TConfigurableBase*>{
           FRouting.get(), FAccounts.get(), FTrafficClasses.get(), FTrafficRules.get()})
    Child->SetOwner(this);
  UseSharedMetaData();
  for (TConfigToolList* Tools : {&HTMLTools(), &AJAXTools()})
  {
    Tools->AddTool("qosbackup", "Backup QoS settings", "", false, false);
    Tools->AddTool("qosrestore", "Restore QoS settings", "", false, false);
  }
  AJAXTools().AddTool("objectbackup", "Backup", "", false, false);
  AJAXTools().AddTool("objectrestore", "Restore", "", false, false);
  SetDescription("Using the settings in this object you may configure VPN client accounts bound into a "
                 "specific Tunnel Segment. The settings here are similar to those under [i]VPN Clients / "
                 "Road warriors[/i].");
  SetStoredInFile(true);
}

// Withdraws the pool's record through the main settings, whose publisher must therefore still
// exist. The accounts are cleared in the body, while the pool, routing, classes and rules they
// were given are still alive.
TSegmentedVPNClientSettings::~TSegmentedVPNClientSettings()
{
  if (TVPNClientSettings* Owner = OwnerSettings())
    Owner->WithdrawPoolRecord(FPoolRecordID);
  FAccounts->Clear();
}

TVPNClientSettings* TSegmentedVPNClientSettings::OwnerSettings() const
{
  return static_cast<TSegmentedVPNClientSettingsCollection&>(GetCollection()).OwnerSettings();
}

void TSegmentedVPNClientSettings::SetName(const std::string& Text)
{
  // An empty name keeps the old one, though Changed is still called.
  if (!Text.empty())
  {
    FName = Text;
    // Calls the base version by name: the override below would set FName and report the change a
    // second time.
    TConfigurableCollectionItem::SetObjectName(Text);
    SetVisibleName(Text);
  }
  Changed(false);
}

// Keeps FName in step when the group is renamed by its object name. An empty name reaches the base
// class but leaves FName alone.
void TSegmentedVPNClientSettings::SetObjectName(const std::string& Name)
{
  TConfigurableCollectionItem::SetObjectName(Name);
  if (!Name.empty())
    FName = Name;
  Changed(false);
}

void TSegmentedVPNClientSettings::SetIPPool(const std::string& Text)
{
  TVPNClientSettings* Owner = OwnerSettings();
  // Without the main settings there is nothing to check the pool against, so the text is dropped.
  if (!Owner)
    return;
  // False covers an unchanged pool as well as a refused one; neither needs a change report or a
  // new record.
  if (!Owner->ApplyPool(FPool, Text))
    return;
  Changed(false);
  // While loading, pool and segment may not both be set yet, so publishing is left to Loaded.
  if (GetIsLoaded())
    Owner->PublishPoolRecord(FPool, GetSegmentVLANID(), FPoolRecordID);
}

void TSegmentedVPNClientSettings::SetTunnelSegmentationID(const TConfigurableCollectionEnumeration& Source)
{
  AssignSegmentationChoice(*FSegmentation, Source);
}

// Runs from the change callback that the constructor sets on FSegmentation. Text that gives no
// VLAN leaves the accounts and the record as they are.
void TSegmentedVPNClientSettings::SegmentationIDChanged(const std::string& Text)
{
  int32_t Value = 0;
  if (!SegmentationVLANFromText(Text, Value))
    return;
  FAccounts->SetSegmentationVLANID(Value);
  Changed(false);
  // The record follows the segment at once: a stale VLAN would route the
  // pool into the wrong segment.
  if (GetIsLoaded())
    if (TVPNClientSettings* Owner = OwnerSettings())
      Owner->PublishPoolRecord(FPool, GetSegmentVLANID(), FPoolRecordID);
}

// True triggers the copy, which overwrites this group's classes and rules; false does nothing.
void TSegmentedVPNClientSettings::SetCopyQoSTemplateToSettings(bool Value)
{
  if (!Value)
    return;
  if (TVPNClientSettings* Owner = OwnerSettings())
    CopyFromTemplates(Owner->Environment(), *FTrafficClasses, *FTrafficRules);
}

// One account that can't be deleted blocks the whole group; a group without accounts can go.
bool TSegmentedVPNClientSettings::CanDelete() const
{
  for (int32_t I = 0; I < FAccounts->Count(); ++I)
    if (!FAccounts->Client(I)->CanDelete())
      return false;
  return true;
}

// The base class finishes first. A group that comes without traffic classes gets one named
// "Default", and the record is published now because the setters held it back during loading.
void TSegmentedVPNClientSettings::Loaded()
{
  TConfigurableCollectionItem::Loaded();
  if (FTrafficClasses->Count() == 0)
    FTrafficClasses->AddNewItem("Default", true);
  if (TVPNClientSettings* Owner = OwnerSettings())
    Owner->PublishPoolRecord(FPool, GetSegmentVLANID(), FPoolRecordID);
}

const TPropertyTable& TSegmentedVPNClientSettingsCollection::ClassProperties()
{
  using C = TSegmentedVPNClientSettingsCollection;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TSettingsList>("TSegmentedVPNClientSettingsCollection")
          .Describe("AddItem", Shown("Create a new group of VPN clients",
                                     "Enter a name for the new group of VPN clients to create.")
                                   .NotStored()
                                   .Limits(0, 64))
          .Describe("DeleteItem",
                    Shown("Delete an existing group of VPN clients", "Please select the group to delete.")
                        .NotStored()
                        .Limits(0, 64))
          .Build();
  return Table;
}

TSegmentedVPNClientSettingsCollection::TSegmentedVPNClientSettingsCollection(TVPNClientSettings* Owner)
    : TSettingsListOf<TSegmentedVPNClientSettings>(ltBackupAndSpreadsheet), FOwner(Owner)
{
  SetObjectName("SegmentedVPNClients");
  SetVisibleName("Segmented VPN Clients");
  SetDescription("The accounts under [i]VPN Clients / Road warriors[/i] share one pool and use segment 0 "
                 "(public). The groups here bind accounts to a given segment, so that only they reach the "
                 "private networks behind tunnels of the same segment.");
  // These are property names from the group's own table, so a rename there has to be repeated
  // here.
  ItemColumns().Add("Name");
  ItemColumns().Add("IPPool");
  ItemColumns().Add("TunnelSegmentationID");
}

TSegmentedVPNClientSettingsCollection::~TSegmentedVPNClientSettingsCollection()
{
  // The groups must go while this object is still whole: their destructors cast the collection
  // back to this class and ask it for the main settings. Left to the base destructor, that call
  // would reach an object whose derived part is already gone.
  Clear();
}

// Refuses to delete a group while any of its accounts is connected or enabled. It walks all
// accounts instead of stopping at the first, so that one attempt logs every client in the way. An
// unknown name returns without a message.
void TSegmentedVPNClientSettingsCollection::DeleteItem(const std::string& Name, bool LogErrors)
{
  auto* Group = static_cast<TSegmentedVPNClientSettings*>(FindItem(Name));
  if (!Group)
    return;
  bool Offends = false;
  TClientTunnelList& Accounts = *Group->GetAccounts();
  for (int32_t I = 0; I < Accounts.Count(); ++I)
  {
    const TClientTunnel& Client = *Accounts.Client(I);
    // Connected is tested first, so a client that is both enabled and connected is reported as
    // connected.
    const char* Why = Client.GetReadConnected() ? " which is currently connected."
                      : Client.Getenabled()     ? " which is enabled."
                                                : nullptr;
    if (!Why)
      continue;
    Offends = true;
    if (LogErrors)
      LogFmt(lsError, "Can't delete group of Segmented VPN Clients ", Group->GetObjectName(),
             " because it contains the client ", Client.GetObjectName(), Why);
  }
  if (!Offends)
    TSettingsListOf<TSegmentedVPNClientSettings>::DeleteItem(Name, LogErrors);
}

// ---- the main settings

const TPropertyTable& TVPNClientSettings::ClassProperties()
{
  using C = TVPNClientSettings;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TVPNClientSettings")
          .Add("Accounts", &C::GetAccounts, Shown("Accounts", "The VPN client accounts of segment 0."))
          .Add("IPPool", &C::GetIPPool, &C::SetIPPool, Shown("Client IP Pool", PoolDescription).Limits(2, 43))
          .Add("TrafficClasses", &C::GetTrafficClasses, Shown("QoS Traffic classes", ClassesDescription))
          .Add("TrafficRules", &C::GetTrafficRules, Shown("QoS Traffic rules", RulesDescription))
          .Add("ClientRouting", &C::GetClientRouting,
               Shown("Client's Routing and DNS settings", "Routes, gateway and DNS servers pushed to the "
                                                          "clients."))
          .Add("SegmentedVPNClients", &C::GetSegmentedVPNClients,
               Shown("Segmented VPN Clients", "Groups of VPN clients in tunnel segments of their own."))
          .Add<bool>("CopyQoSTemplateToSettings", NoGetter, &C::SetCopyQoSTemplateToSettings,
                     Shown("Copy QoS templates to here", CopyDescription).NotStored())
          .Build();
  return Table;
}

// Members are initialised in the order the class declares them, whatever the order here. FLinks
// and FRouting must therefore be declared before FAccounts, and FTrafficClasses before
// FTrafficRules. The group collection receives this object half built, which works because its
// constructor just stores the pointer.
TVPNClientSettings::TVPNClientSettings(TVPNClientSettingsLinks Links)
    : FLinks(std::move(Links)), FRouting(std::make_unique<TVPNClientRoutingSettings>()),
      FTrafficClasses(std::make_unique<TTunnelTrafficClassCollection>(nullptr)),
      FTrafficRules(std::make_unique<TTrafficRuleCollection>(*FTrafficClasses)),
      FGroups(std::make_unique<TSegmentedVPNClientSettingsCollection>(this)),
      FAccounts(std::make_unique<TClientTunnelList>(this, FPool, *FRouting, FLinks.Environment))
{
  FAccounts->SetClassesReference(FTrafficClasses.get());
  FAccounts->SetRulesReference(FTrafficRules.get());
  for (TConfigurableBase* Child : std::initializer_list<TConfigurableBase*>{
           FAccounts.get(), FRouting.get(), FTrafficClasses.get(), FTrafficRules.get(), FGroups.get()})
    Child->SetOwner(this);
  // Without a LAN list there is no publisher; pools can still be set, but PublishPoolRecord then
  // has nowhere to put a record.
  if (FLinks.LANList)
    FPublisher = std::make_unique<TSharedMessageClient>(FLinks.LANList);
  SetObjectName("VPNClientSettings");
  SetVisibleName("VPN Clients / Road warriors");
  SetDescription(
      "VPN clients are users dialling into the VPN with the VPN client software on their "
      "computers. All clients share one IP network organised as a pool, from which each connecting "
      "client gets an address; they share one set of QoS classes and rules, and their routing is "
      "defined centrally here. These accounts belong to tunnel segment / VLAN 0; groups in other "
      "segments are configured under [i]Segmented VPN Clients[/i].");
  SetStoredInFile(true);
  for (TConfigToolList* Tools : {&HTMLTools(), &AJAXTools()})
  {
    Tools->AddTool("qosbackup", "Backup QoS settings", "", false, false);
    Tools->AddTool("qosrestore", "Restore QoS settings", "", false, false);
  }
}

TVPNClientSettings::~TVPNClientSettings()
{
  // The groups first: their records go through the publisher.
  FGroups.reset();
  // Comes before the publisher is released, since the record is deleted through it.
  WithdrawPoolRecord(FPoolRecordID);
  FAccounts.reset();
  FPublisher.reset();
}

// Looks in the segment 0 accounts first and then in the groups, so a name present in both gives
// the segment 0 client. The pointer tests matter while the destructor runs, when the groups and
// then the accounts have been reset.
TClientTunnel* TVPNClientSettings::FindClient(const std::string& Name) const
{
  if (TClientTunnel* Client = FAccounts ? FAccounts->FindClient(Name) : nullptr)
    return Client;
  if (!FGroups)
    return nullptr;
  // Handshake threads look accounts up too: the group list must not change
  // under the walk.
  TLockGuard Guard(FGroups->GetLock());
  for (int32_t I = 0; I < FGroups->Count(); ++I)
    if (TClientTunnel* Client = FGroups->Group(I)->GetAccounts()->FindClient(Name))
      return Client;
  return nullptr;
}

// Visits the segment 0 list in every case, but the groups just when their lock is free at once. A
// visitor can't rely on having seen all accounts after one call.
void TVPNClientSettings::ForEachList(const std::function<void(TClientTunnelList&)>& Visit) const
{
  Visit(*FAccounts);
  // Busy groups (being added or deleted) are skipped this time.
  TTryIteration GroupsLock(*FGroups);
  if (!GroupsLock.Locked())
    return;
  for (TConfigurableCollectionItem* Item = GroupsLock.First(); Item; Item = FGroups->GetNext(Item))
    Visit(*static_cast<TSegmentedVPNClientSettings*>(Item)->GetAccounts());
}

// Tests a new range in three steps: its form, the LAN, then the other pools. Own is the pool about
// to change; the first failure is logged and returns false.
bool TVPNClientSettings::MayUsePool(const std::string& Text, const TClientAddressPool& Own) const
{
  TCIDR Pool;
  // Two host bits make four addresses, so a /30 is the smallest pool taken and a /31 is refused. A
  // network address of zero is refused too.
  if (!ParseNetwork(Text, false, Pool) || Pool.HostBits < 2 || AddressToIPv4(Pool.Network) == 0)
  {
    LogFmt(lsError, "The VPN client IP pool ", Text,
           " is not a network in CIDR notation of at least four addresses and was not taken.");
    return false;
  }
  TCIDR LAN;
  if (FLinks.LANNetwork && ParseNetwork(FLinks.LANNetwork(), true, LAN) && AddressToIPv4(LAN.Network) != 0 &&
      NetworksOverlap(Pool, LAN))
  {
    LogFmt(lsError, "The VPN client IP pool ", Text, " overlaps the LAN network ", LAN.CIDRString(),
           " and was not taken.");
    return false;
  }
  auto Overlaps = [&](const TClientAddressPool& Other)
  {
    if (&Other == &Own || !Other.HasNetwork())
      return false;
    TCIDR OtherNetwork;
    return ParseNetwork(Other.RangeText(), false, OtherNetwork) && NetworksOverlap(Pool, OtherNetwork);
  };
  const TClientAddressPool* Clash = Overlaps(FPool) ? &FPool : nullptr;
  // The walk over the groups stops at the first clash, which is the one named in the log.
  for (int32_t I = 0; !Clash && I < FGroups->Count(); ++I)
    if (Overlaps(FGroups->Group(I)->Pool()))
      Clash = &FGroups->Group(I)->Pool();
  if (Clash)
  {
    LogFmt(lsError, "The VPN client IP pool ", Text, " overlaps the pool ", Clash->RangeText(),
           " and was not taken.");
    return false;
  }
  return true;
}

// Shared by the segment 0 pool and the groups' pools. True means that the range really changed;
// callers then report the change and publish the record.
bool TVPNClientSettings::ApplyPool(TClientAddressPool& Pool, const std::string& Text)
{
  // Empty text has no range to compare, so it goes straight to SetRange.
  if (!Text.empty() && !MayUsePool(Text, Pool))
    return false;
  switch (Pool.SetRange(Text))
  {
  case pcChanged:
    break;
  case pcUnchanged:
    return false;
  case pcInvalid:
    LogFmt(lsError, "The VPN client IP pool ", Text, " is not a network in CIDR notation and was not taken.");
    return false;
  case pcInUse:
    LogFmt(lsError, "The VPN client IP pool can not change to ", Text.empty() ? "none" : Text,
           " while clients hold addresses of it.");
    return false;
  }
  // The clients' pushed settings are refreshed.
  FRouting->Changed(false);
  return true;
}

void TVPNClientSettings::SetIPPool(const std::string& Text)
{
  if (!ApplyPool(FPool, Text))
    return;
  Changed(false);
  // Segment 0 is passed as VLAN 0; before loading has finished, Loaded does the publishing.
  if (GetIsLoaded())
    PublishPoolRecord(FPool, 0, FPoolRecordID);
}

// Brings the published record in line with the pool. RecordID is both input and output: 0 means
// nothing is published yet, any other value names the record to replace.
void TVPNClientSettings::PublishPoolRecord(const TClientAddressPool& Pool, int32_t VLAN, uint32_t& RecordID)
{
  // A pool without a network, or a group without a VLAN from 1 to 4095, must not keep a record.
  // The segment 0 pool is exempt from the VLAN test because it is published with 0.
  if (!Pool.HasNetwork() || (&Pool != &FPool && (VLAN < 1 || VLAN > 4095)))
    return WithdrawPoolRecord(RecordID);
  if (!FPublisher)
    return;
  int32_t NewID = 0;
  void* Item = FPublisher->NewItem(NewID);
  // If no new item can be had, the earlier record and its ID stay as they are.
  if (!Item)
    return;
  // Starts zeroed, so fields not set below go out as zero and not as leftover stack bytes.
  TLANRecord Record{};
  Record.Kind = lrVPNClient;
  const TIPv4orV6Address Own = IPv4ToAddress(Pool.OwnAddress());
  // The record describes a single host, not the whole pool: address, network and last address are
  // all the appliance's own address in the pool, and the mask has all 32 bits set.
  Record.Address = Own;
  Record.Network = Own;
  Record.LastAddress = Own;
  Record.Mask = IPv4ToAddress(0xFFFFFFFFu);
  Record.VLANId = static_cast<uint16_t>(VLAN);
  Record.NetworkAddress = 1;
  // The item is filled before its ID is published or swapped in, so that readers of the list don't
  // meet a half-written record.
  std::memcpy(Item, &Record, sizeof Record);
  // Replacing names the old and new items in one call, instead of deleting the old record and
  // leaving the list without one until the next is published.
  if (RecordID != 0)
    FPublisher->ReplaceItem(static_cast<int32_t>(RecordID), NewID);
  else
    FPublisher->PublishItem(NewID);
  // The next replace or withdrawal has to name the new item, so its ID takes the place of the old
  // one.
  RecordID = static_cast<uint32_t>(NewID);
}

void TVPNClientSettings::WithdrawPoolRecord(uint32_t& RecordID)
{
  if (RecordID != 0 && FPublisher)
    FPublisher->DeleteItem(static_cast<int32_t>(RecordID));
  // With the ID back at 0 a second withdrawal does nothing, and a later publish adds a fresh
  // record instead of replacing one that is gone.
  RecordID = 0;
}

void TVPNClientSettings::SetCopyQoSTemplateToSettings(bool Value)
{
  if (Value)
    CopyFromTemplates(Environment(), *FTrafficClasses, *FTrafficRules);
}

// Leaves settings that already have content alone and returns false. True says that they were
// empty and a copy was asked for, not that the environment had templates to copy.
bool TVPNClientSettings::FillEmptyQoSFromTemplates()
{
  if (!QoSSettingsEmpty(*FTrafficClasses, *FTrafficRules))
    return false;
  SetCopyQoSTemplateToSettings(true);
  return true;
}

// Adds a "Default" class when loading brought none, then publishes the segment 0 pool, which
// SetIPPool doesn't do until the object counts as loaded.
void TVPNClientSettings::Loaded()
{
  TConfigurableObject::Loaded();
  if (FTrafficClasses->Count() == 0)
    FTrafficClasses->AddNewItem("Default", true);
  PublishPoolRecord(FPool, 0, FPoolRecordID);
}

} // namespace corvalin
