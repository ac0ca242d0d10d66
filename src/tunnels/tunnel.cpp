/*
 * Implements the VPN tunnel object and the list that creates and deletes tunnels. Besides its
 * settings, a tunnel keeps two outside views in step: its entry among the routing targets, found
 * by name, and its SNMP rows. TTunnelList::AddNewItem checks limit and name, creates the tunnel,
 * names it, gives it QoS settings and a routing target, and then calls Loaded, which creates the
 * rows. The row pointers are atomic and null until then, so setters test them before mirroring a
 * new value. The destructor takes the target and the rows away again.
 */
#include "tunnels/tunnel.h"

#include "config/itemwalk.h"
#include "tunnels/modelcapacity.h"
#include "tunnels/qossettingscopy.h"
#include "tunnels/tunnelsnmprows.h"

#include "config/configtext.h"
#include "foundation/inputvalidation.h"
#include "foundation/log.h"
#include "foundation/snmpidcounter.h"

namespace corvalin
{

const TPropertyTable& TTunnel::ClassProperties()
{
  using C = TTunnel;
  // Entries with NoGetter, CopyQoSTemplateToSettings and Reconnect, are actions rather than
  // values: writing true runs them and writing false does nothing. Entries without a setter can
  // only be read.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TCustomTunnel>("TTunnel")
          .Add("TunnelName", &C::GetTunnelName, &C::SetTunnelName,
               Shown("Tunnel name", "The name of the tunnel; the same on hub and node.").Limits(0, 64))
          .Add("ReadConnected", &C::GetReadConnected,
               Shown("Connected", "Whether the tunnel is connected.").NotStored())
          .Add<THostnameString>("hostname", &C::Gethostname, &C::Sethostname,
                                Shown("IP for this tunnel to connect to (only for VPN Nodes)",
                                      "The WAN address of the hub. Ignored on hubs.")
                                    .Limits(0, 256))
          .Add<TPasswordString>(
              "password", &C::Getpassword, &C::Setpassword,
              Shown("Connection password", "Must be identical on hub and node.").Limits(0, 64))
          .Add("enabled", &C::Getenabled, &C::Setenabled,
               Shown("Enabled", "Disabling a connected tunnel closes its connection."))
          .Add("master", &C::Getmaster, &C::Setmaster,
               Shown("This router serves as VPN Hub",
                     "This device is the hub of the tunnel; otherwise it is the node that connects."))
          .Add("AutocreateChannels", &C::GetAutocreateChannels, &C::SetAutocreateChannels,
               Shown("Create channels automatically (VPN Hubs only)",
                     "A node's request for an unknown channel creates it on the hub with default settings; "
                     "otherwise such "
                     "channels are refused."))
          .Add("TunnelSegmentationID", &C::GetTunnelSegmentationID, &C::SetTunnelSegmentationID,
               Shown("Tunnel Segmentation ID / Default VLAN",
                     "The VLAN untagged packets from the tunnel are tagged with, so that hubs can keep "
                     "customers apart."))
          .Add("VLANs", &C::GetVLANs, &C::SetVLANs,
               Shown("Tunnelled VLANs", "The VLANs accepted from and sent into the tunnel; tagged packets of "
                                        "other VLANs from the tunnel are "
                                        "dropped. With no VLAN selected the tunnel is used untagged."))
          .Add("MinimumConnectedChannels", &C::GetMinimumConnectedChannels, &C::SetMinimumConnectedChannels,
               Shown("Minimum number of connected Channels",
                     "Backup channels connect while fewer channels than this are connected.")
                   .Limits(0, 6))
          .Add("MinimumBackupScore", &C::GetMinimumBackupScore, &C::SetMinimumBackupScore,
               Shown("Minimum Backup Score",
                     "Backup channels connect while the connected channels score less than this.")
                   .Limits(0, 100))
          .Add("RemoteSerial", &C::GetRemoteSerial,
               Shown("Remote router's serial", "The serial number of the connected peer.").NotStored())
          .Add("RemoteFirmware", &C::GetRemoteFirmware,
               Shown("Remote router's firmware version", "The firmware version of the connected peer.")
                   .NotStored())
          .Add("RemoteFingerprint", &C::GetRemoteFingerprint, &C::SetRemoteFingerprint,
               Shown("Remote router's TLS certificate fingerprint",
                     "Compared with the peer's certificate on every connect; learned on the first connect "
                     "when empty."))
          .Add("RequireValidFingerprint", &C::GetRequireValidFingerprint, &C::SetRequireValidFingerprint,
               Shown("Require valid fingerprint",
                     "A fingerprint mismatch aborts the connection; otherwise only a warning is logged."))
          .Add("TunnelChannelList", &C::GetTunnelChannelList,
               Shown("Channels (WAN interfaces / module slots) used by this tunnel",
                     "The channels of this tunnel, one per WAN link."))
          .Add("TrafficClasses", &C::GetTrafficClasses,
               Shown("QoS Traffic classes", "QoS Traffic classes used for different kinds of traffic"))
          .Add("TrafficRules", &C::GetTrafficRules,
               Shown(
                   "QoS Traffic rules",
                   "QoS Traffic rules used to sort the incoming traffic into the traffic configured classes"))
          .Add<bool>("CopyQoSTemplateToSettings", NoGetter, &C::SetCopyQoSTemplateToSettings,
                     Shown("Copy QoS templates to here", "Replaces the traffic classes and rules of this "
                                                         "tunnel by copies of the [i]QoS rules and classes "
                                                         "templates[/i].")
                         .NotStored())
          .Add<bool>("Reconnect", NoGetter, &C::SetReconnect,
                     Shown("Reconnect", "Closes the tunnel's connections and opens them again.").NotStored())
          .Add("ConnectedChannels", &C::GetConnectedChannels,
               Shown("Number of connected Channels", "").NotStored())
          .Add("TotalChannelBandwidthFromWAN", &C::GetTotalChannelBandwidthFromWAN,
               Shown("Total Channel Bandwidth from WAN", "").NotStored())
          .Add("TotalChannelBandwidthToWAN", &C::GetTotalChannelBandwidthToWAN,
               Shown("Total Channel Bandwidth to WAN", "").NotStored())
          .Add("TotalReliableChannelBandwidthFromWAN", &C::GetTotalReliableChannelBandwidthFromWAN,
               Shown("Total reliable Channel Bandwidth from WAN", "").NotStored())
          .Add("TotalReliableChannelBandwidthToWAN", &C::GetTotalReliableChannelBandwidthToWAN,
               Shown("Total reliable Channel Bandwidth to WAN", "").NotStored())
          .Add("FastestChannelBandwidthFromWAN", &C::GetFastestChannelBandwidthFromWAN,
               Shown("Fastest Channel Bandwidth from WAN", "").NotStored())
          .Add("FastestChannelBandwidthToWAN", &C::GetFastestChannelBandwidthToWAN,
               Shown("Fastest Channel Bandwidth to WAN", "").NotStored())
          .Add("FastestReliableChannelBandwidthFromWAN", &C::GetFastestReliableChannelBandwidthFromWAN,
               Shown("Fastest reliable Channel Bandwidth from WAN", "").NotStored())
          .Add("FastestReliableChannelBandwidthToWAN", &C::GetFastestReliableChannelBandwidthToWAN,
               Shown("Fastest reliable Channel Bandwidth to WAN", "").NotStored())
          .Add("SNMPID", &C::GetSNMPID, &C::SetSNMPID, Shown("SNMP ID", "").Access(uaNone))
          .Add("PushRoutes", &C::GetPushRoutes, &C::SetPushRoutes,
               Shown("Push routes through tunnel", "Sends this device's routes to the peer."))
          .Add("AcceptRoutes", &C::GetAcceptRoutes, &C::SetAcceptRoutes,
               Shown("Accept incoming routes", "Takes over the routes the peer sends."))
          .Add("MTU", &C::GetMTU, &C::SetMTU, Hidden)
          .Add("BootID", &C::GetBootID, &C::SetBootID, Hidden)
          .Add("BandwidthCapToWAN", &C::GetBandwidthCapToWAN, &C::SetBandwidthCapToWAN, Hidden)
          .Add("BandwidthCapFromWAN", &C::GetBandwidthCapFromWAN, &C::SetBandwidthCapFromWAN, Hidden)
          .Add("RemainingCappedBandwidthToWAN", &C::GetRemainingCappedBandwidthToWAN, Hidden)
          .Add("RemainingCappedBandwidthFromWAN", &C::GetRemainingCappedBandwidthFromWAN, Hidden)
          .Build();
  return Table;
}

// The collection has to be a TCustomTunnelList, as the cast is unchecked and the VLAN choice is
// built on that list's VLANCollection. The rules are built on *FTrafficClasses, so the classes
// must be declared before them: members are initialised in declaration order, not in the order
// written here.
TTunnel::TTunnel(TConfigurableCollection& Collection)
    : TCustomTunnel(Collection), FTrafficClasses(std::make_unique<TTunnelTrafficClassCollection>(this)),
      FTrafficRules(std::make_unique<TTrafficRuleCollection>(*FTrafficClasses)),
      FSegmentation(std::make_unique<TConfigurableCollectionEnumeration>(
          static_cast<TCustomTunnelList&>(Collection).VLANCollection()))
{
  // The callback captures this, so FSegmentation must not outlive the tunnel. It turns a new VLAN
  // choice into the number that SegmentationIDChanged stores.
  FSegmentation->SetOnChange(
      [this](TVirtualString& Choice)
      {
        std::string Text;
        Choice.GetText(Text);
        SegmentationIDChanged(Text);
      });
  FTrafficClasses->SetOwner(this);
  // A counter value of 65541 becomes 5 here, which gives interface row 1004 in Loaded.
  FTrafficRules->SetOwner(this);
  // The low 16 bits: the interface row is SNMPID + 999 and must stay a small index.
  SetSNMPID(static_cast<uint16_t>(NextSNMPID()));
  // The value sources of the VLAN properties come with the shared metadata, which the TTunnelList
  // constructor fills once for its tunnels.
  UseSharedMetaData();
  for (TConfigToolList* Tools : {&HTMLTools(), &AJAXTools()})
  {
    Tools->AddTool("qosbackup", "Backup QoS settings", "", false, false);
    Tools->AddTool("qosrestore", "Restore QoS settings", "", false, false);
  }
  AJAXTools().AddTool("capture", "Packet capture", "", false, false);
  AJAXTools().AddTool("objectbackup", "Backup Tunnel settings", "", false, false);
  AJAXTools().AddTool("objectrestore", "Restore Tunnel settings", "", false, false);
  SetDescription("A VPN tunnel between a hub and a node, carried by one channel per WAN link.");
  SetStoredInFile(true);
  SetConnectPort(443);
}

// Undoes RegisterTarget and Loaded. Rows exist only if Loaded found an SNMP table, so
// Environment().SNMP is used without a test once a row pointer is set.
TTunnel::~TTunnel()
{
  const std::string Name = GetTunnelName();
  if (!Name.empty() && Environment().RouteTargets)
    Environment().RouteTargets->UnregisterTarget(Name);
  // The interface row first: the agent's refresh calls end with it.
  if (TSNMPInterfaceRow* Row = FInterfaceRow.exchange(nullptr, std::memory_order_acq_rel))
    Environment().SNMP->RemoveInterfaceRow(Row);
  // Unlike the interface row, the pointer is only loaded at first: it stays set while the channels
  // remove their rows. It is cleared before the row is removed, so that a later load gets null
  // rather than a row that is gone.
  if (TSNMPTunnelRow* Row = FTunnelRow.load(std::memory_order_acquire))
  {
    TTunnelChannelList& Channels = *GetTunnelChannelList();
    for (auto* Channel : TItemWalk(Channels))
      Channel->RemoveSNMPRow();
    FTunnelRow.store(nullptr, std::memory_order_release);
    Environment().SNMP->RemoveTunnelRow(Row);
  }
}

// Creates the SNMP rows from the tunnel's current state. Without an SNMP table, or when the tunnel
// row exists already, nothing follows the base class's part, so a second call adds no second set
// of rows.
void TTunnel::Loaded()
{
  TCustomTunnel::Loaded();
  TTunnelSNMPTable* Table = Environment().SNMP;
  if (!Table || GetSNMPTunnelRow())
    return;
  const int32_t ID = GetSNMPID();
  // Both rows derive from one ID: with SNMPID 5 the interface row is 1004 and the tunnel row is 5.
  TSNMPInterfaceRow& Interface = Table->AddInterfaceRow(ID + 999);
  // A refresh may arrive before the row pointers are stored below; RefreshSNMPCounters tests both
  // pointers for that reason.
  Interface.SetOnRefresh([this] { RefreshSNMPCounters(); });
  // Operational and administrative status follow the standard interface table, where 1 is up and 2
  // is down. The tunnel row differs: column 4 shows the connection as 1 or 0, column 3 the enabled
  // state as 1 or 2.
  Interface.SetOperStatus(GetReadConnected() ? 1 : 2);
  Interface.SetIfDescr("Tunnel - " + GetTunnelName());
  Interface.SetAdminStatus(Getenabled() ? 1 : 2);
  TSNMPTunnelRow& Row = Table->AddTunnelRow(ID);
  // Columns 1 to 4 and 11 are filled here; 5 to 10 change with traffic and are left to
  // RefreshSNMPCounters. The setters for name, enabled state, connection and serial write the same
  // column numbers, so a renumbering has to reach them too.
  Row.SetIntegerColumn(1, ID);
  Row.SetIntegerColumn(4, GetReadConnected() ? 1 : 0);
  Row.SetStringColumn(2, GetTunnelName());
  Row.SetIntegerColumn(3, Getenabled() ? 1 : 2);
  Row.SetStringColumn(11, GetRemoteSerial());
  // The rows are filled before their pointers are stored with release order. A thread that loads a
  // pointer with acquire order therefore also sees the values written above.
  FInterfaceRow.store(&Interface, std::memory_order_release);
  FTunnelRow.store(&Row, std::memory_order_release);
  TTunnelChannelList& Channels = *GetTunnelChannelList();
  // Channel rows come last, when the tunnel row is already published; the destructor removes them
  // before the tunnel row.
  for (auto* Channel : TItemWalk(Channels))
    Channel->CreateSNMPRow();
}

// Getenabled() is read back instead of using Value, so the rows show the state the base class
// really holds.
void TTunnel::Setenabled(bool Value)
{
  TCustomTunnel::Setenabled(Value);
  if (TSNMPInterfaceRow* Interface = FInterfaceRow.load(std::memory_order_acquire))
    Interface->SetAdminStatus(Getenabled() ? 1 : 2);
  if (TSNMPTunnelRow* Row = GetSNMPTunnelRow())
    Row->SetIntegerColumn(3, Getenabled() ? 1 : 2);
}

// Before Loaded has run both pointers are null and only the base class takes the value; Loaded
// then reads it through GetReadConnected.
void TTunnel::SetConnected(bool Value)
{
  TCustomTunnel::SetConnected(Value);
  if (TSNMPInterfaceRow* Interface = FInterfaceRow.load(std::memory_order_acquire))
    Interface->SetOperStatus(Value ? 1 : 2);
  if (TSNMPTunnelRow* Row = GetSNMPTunnelRow())
    Row->SetIntegerColumn(4, Value ? 1 : 0);
}

void TTunnel::SetRemoteSerial(const std::string& Serial)
{
  TCustomTunnel::SetRemoteSerial(Serial);
  if (TSNMPTunnelRow* Row = GetSNMPTunnelRow())
    Row->SetStringColumn(11, Serial);
}

// Runs as the refresh callback of the interface row, but updates the tunnel row as well. Either
// row may be missing, and the tunnel row is tested before the channels are walked.
void TTunnel::RefreshSNMPCounters()
{
  TTunnelTrafficCounter& Counter = *GetTrafficCounter();
  // The counter has to be refreshed before it is read. Values is a local copy, so both rows show
  // the same totals even if traffic goes on meanwhile.
  Counter.RefreshValues();
  const TTrafficTotals Values = Counter.GetValues();
  if (TSNMPInterfaceRow* Interface = FInterfaceRow.load(std::memory_order_acquire))
  {
    Interface->SetInOctets(Values.InBytes);
    Interface->SetOutOctets(Values.OutBytes);
    Interface->SetInUcastPkts(Values.InPackets);
    Interface->SetOutUcastPkts(Values.OutPackets);
    Interface->SetOutDiscards(Values.OutDropped);
  }
  TSNMPTunnelRow* Row = GetSNMPTunnelRow();
  if (!Row)
    return;
  Row->SetIntegerColumn(9, static_cast<int64_t>(Values.OutBytes));
  Row->SetIntegerColumn(10, static_cast<int64_t>(Values.InBytes));
  // The totals in columns 5 and 6 come from the tunnel's own getters, while 7 and 8 are summed
  // below from the channels' current bandwidths.
  Row->SetIntegerColumn(5, GetTotalChannelBandwidthToWAN());
  Row->SetIntegerColumn(6, GetTotalChannelBandwidthFromWAN());
  // Over every channel, connected or not, as the agent shows them.
  uint64_t ToWAN = 0;
  uint64_t FromWAN = 0;
  TTunnelChannelList& Channels = *GetTunnelChannelList();
  for (auto* Channel : TItemWalk(Channels))
  {
    ToWAN += Channel->GetCurrentBandwidthToWAN();
    FromWAN += Channel->GetCurrentBandwidthFromWAN();
  }
  Row->SetIntegerColumn(7, static_cast<int64_t>(ToWAN));
  Row->SetIntegerColumn(8, static_cast<int64_t>(FromWAN));
}

// Makes all checks first, then brings the SNMP rows, the routing targets and finally the tunnel
// itself to the new name. A refusal therefore leaves everything under the old name.
void TTunnel::SetTunnelName(const std::string& Name)
{
  // Once the tunnel is loaded, an illegal name is refused. During loading it is only logged and
  // then taken, so a tunnel stored under such a name still comes up.
  if (!IsValidName(Name))
  {
    if (GetIsLoaded())
    {
      Log(lsError, "The tunnel name supplied contains illegal characters. The tunnel name can not be set.");
      return;
    }
    LogFmt(
        lsCritical, "The tunnel name ", Name,
        " contains illegal characters. In future firmware releases, this object will be no longer created. "
        "Rename the object now!");
  }
  const std::string OldName = GetTunnelName();
  // An empty name counts as blank too, because find_first_not_of then returns npos.
  if (Name.find_first_not_of(' ') == std::string::npos || Name == OldName)
    return;
  ITunnelRouteTargets* Targets = Environment().RouteTargets;
  // A change of letter case only keeps the same target.
  const bool SameTarget = !OldName.empty() && configtext::Lower(OldName) == configtext::Lower(Name);
  // The list itself is asked too: without a registry (or before the names
  // are registered) two tunnels could otherwise end up with one name.
  TConfigurableCollectionItem* Namesake = GetCollection().FindItem(Name);
  // FindItem may return this very tunnel, for instance after CreateItem has already entered it
  // under the name, hence the comparison with this. Renaming "Berlin" to "BERLIN" skips
  // TargetExists, which could otherwise report the tunnel's own target as taken.
  if ((Namesake && Namesake != this) || (Targets && !SameTarget && Targets->TargetExists(Name)))
  {
    Log(lsError, "Can not rename tunnel as a routing target (Tunnel or VPN Client user) of that name already "
                 "exists");
    return;
  }
  if (TSNMPInterfaceRow* Interface = FInterfaceRow.load(std::memory_order_acquire))
    Interface->SetIfDescr("Tunnel - " + Name);
  if (TSNMPTunnelRow* Row = GetSNMPTunnelRow())
    Row->SetStringColumn(2, Name);
  // A tunnel without an old name has nothing to rename among the targets; AddNewItem registers a
  // new one afterwards.
  if (Targets && !OldName.empty())
    Targets->RenameTarget(OldName, Name);
  ApplyTunnelName(Name);
}

// Does nothing for false or without a source of templates. Both the classes and the rules must be
// there, since the rules refer to classes by name and a copy of one half would not fit the other.
void TTunnel::SetCopyQoSTemplateToSettings(bool Value)
{
  if (!Value || !Environment().QoSTemplates)
    return;
  const TQoSSettings Templates = Environment().QoSTemplates();
  if (Templates.Classes && Templates.Rules)
    CopyQoSSettings(*Templates.Classes, *Templates.Rules, *FTrafficClasses, *FTrafficRules, true);
}

// Empty text is accepted and clears the address. Text that is neither an IP address nor a host
// name is dropped and the former value stays.
void TTunnel::Sethostname(const std::string& Text)
{
  if (!Text.empty() && !IsValidIPAddress(Text) && !IsValidHostName(Text))
    return;
  TCustomTunnel::Sethostname(Text);
}

void TTunnel::SetAutocreateChannels(bool Value)
{
  // exchange returns the former value, so a change is reported only when the flag really flips,
  // even with two writers at once. Relaxed order is enough for a flag that publishes no other
  // data.
  if (FAutocreateChannels.exchange(Value, std::memory_order_relaxed) != Value)
    Changed(false);
}

// Switches the tunnel off and on again with a pause between. A disabled tunnel has to return
// early, or the last step would enable it.
void TTunnel::SetReconnect(bool Value)
{
  if (!Value || !Getenabled())
    return;
  SetEnabledQuietly(false);
  Environment().Pause(1000);
  SetEnabledQuietly(true);
}

// The VLAN number isn't set here: a changed choice reaches SegmentationIDChanged through the
// callback installed in the constructor.
void TTunnel::SetTunnelSegmentationID(const TConfigurableCollectionEnumeration& Source)
{
  AssignSegmentationChoice(*FSegmentation, Source);
}

// Keeps the VLAN as a plain atomic number next to the textual choice. Text that gives no VLAN
// number leaves the former one in force and reports no change.
void TTunnel::SegmentationIDChanged(const std::string& Text)
{
  int32_t Value = 0;
  if (!SegmentationVLANFromText(Text, Value))
    return;
  FSegmentationVLANID.store(Value, std::memory_order_relaxed);
  Changed(false);
}

// Registers under the current name, so the tunnel must have its name by then, and keeps the ID
// that comes back. Without a registry the tunnel has no such ID from here. The destructor
// unregisters by name, which is why SetTunnelName has to rename the target along with the tunnel.
void TTunnel::RegisterTarget()
{
  if (ITunnelRouteTargets* Targets = Environment().RouteTargets)
    StoreRoutingTargetID(Targets->RegisterTarget(GetTunnelName(), ttVPNTunnel));
}

const TPropertyTable& TTunnelList::ClassProperties()
{
  using C = TTunnelList;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TCustomTunnelList>("TTunnelList")
          .Describe(
              "AddItem",
              Shown("Create a new VPN Tunnel", "Name of the tunnel to create.").NotStored().Limits(0, 64))
          .Describe("DeleteItem",
                    Shown("Delete an existing VPN Tunnel",
                          "An enabled tunnel is disabled first; a connected one can not be deleted.")
                        .NotStored()
                        .Limits(0, 64))
          .Add(
              "BondingCapacity", &C::GetBondingCapacity, &C::SetBondingCapacity,
              Shown("Bonding capacity (MBit/s)",
                    "What the tunnels of this router may carry together, and what a peer of a known model is "
                    "taken to carry. 1000 MBit/s unless set.")
                  .Limits(MinimumBondingCapacityMBit, MaximumBondingCapacityMBit))
          .Build();
  return Table;
}

// The parameter hides the Environment() method inside the constructor and has been moved from, so
// the body must not use it.
TTunnelList::TTunnelList(TTunnelEnvironment Environment)
    : TCustomTunnelList(ItemClassOf<TTunnel>(), std::move(Environment))
{
  SetObjectName("TunnelList");
  SetVisibleName("VPN Tunnels");
  SetDescription("The VPN tunnels of this device. A hub serves the tunnels of its nodes; a node connects its "
                 "tunnels to their hubs.");
  SetAllowOrdering(true);
  // Set once on the metadata shared by the tunnels instead of on each of them, so this has to
  // happen before the first tunnel is created.
  TPropertyMetaDataList& Items = SharedItemMetaData();
  Items.SetValueSource("TunnelSegmentationID", VLANCollection());
  Items.SetValueSource("VLANs", VLANCollection());
  for (const char* Column : {"TunnelName", "TunnelSegmentationID", "Enabled", "ReadConnected",
                             "RemoteFirmware", "TotalChannelBandwidthFromWAN", "TotalChannelBandwidthToWAN"})
    ItemColumns().Add(Column);
}

TTunnelList::~TTunnelList()
{
  // The tunnels go while the list is still whole, because their segmentation choices refer to its
  // VLANCollection.
  Clear();
}

// Returns null on failure, and logs the reason only if LogErrors is set; an empty name fails
// without a log line. The checks for limit and name come before CreateItem, so a refused request
// leaves no half-made tunnel behind.
TConfigurableCollectionItem* TTunnelList::AddNewItem(const std::string& Name, bool LogErrors)
{
  if (Name.empty())
    return nullptr;
  if (Count() >= MaximumTunnels)
  {
    if (LogErrors)
      LogFmt(lsError, "Can not create this tunnel as the maximum total of tunnels for this product (",
             MaximumTunnels, ") is reached.");
    return nullptr;
  }
  if (Environment().RouteTargets && Environment().RouteTargets->TargetExists(Name))
  {
    if (LogErrors)
      Log(lsError, "Can not create this tunnel as a routing target (Tunnel or VPN Client user) of that name "
                   "already exists");
    return nullptr;
  }
  std::string ErrorText;
  // The cast holds because the constructor gave the base class TTunnel as the item class.
  auto* Tunnel = static_cast<TTunnel*>(CreateItem(Name, -1, ErrorText));
  if (!Tunnel)
  {
    if (LogErrors)
      LogFmt(lsError, "Can't create tunnel ", Name, ": ", ErrorText);
    return nullptr;
  }
  // The name comes first: RegisterTarget and the SNMP rows made by Loaded both read it from the
  // tunnel.
  Tunnel->SetTunnelName(Name);
  // While the list itself is still loading, the templates are not copied, as they would replace
  // the tunnel's own classes and rules, and no target is registered here. A tunnel added later
  // gets both at once.
  if (GetIsLoaded())
  {
    Tunnel->SetCopyQoSTemplateToSettings(true);
    Tunnel->GetTrafficClasses()->Loaded();
    Tunnel->RegisterTarget();
  }
  // Comes after naming and QoS setup, so the rows are created with the final name.
  Tunnel->Loaded();
  return Tunnel;
}

// Deleting an enabled tunnel takes at least two calls: the first disables it, pauses and returns,
// a later one deletes it once the connection is down. An unknown name is ignored.
void TTunnelList::DeleteItem(const std::string& Name, bool LogErrors)
{
  auto* Tunnel = static_cast<TTunnel*>(FindTunnel(Name));
  if (!Tunnel)
    return;
  if (Tunnel->Getenabled())
  {
    Tunnel->Setenabled(false);
    Environment().Pause(1000);
    return;
  }
  // Being disabled is not enough, since the connection may still be closing. The caller can try
  // again later.
  if (Tunnel->GetReadConnected())
  {
    if (LogErrors)
      LogFmt(lsError, "Can't delete tunnel ", Tunnel->GetObjectName(), " while it's still connected.");
    return;
  }
  // Statistics are filed under the tunnel's name, so they have to go while the tunnel still exists
  // to supply it.
  if (Environment().Statistics)
    Environment().Statistics->DeleteObject(Tunnel->GetTunnelName());
  TCustomTunnelList::DeleteItem(Name, LogErrors);
}

void TTunnelList::Loaded()
{
  TCustomTunnelList::Loaded();
  ClearOwnFingerPrint();
}

// Appends to Names without clearing it, and a VLAN used by two tunnels appears twice. False means
// that the list was locked elsewhere and Names is unchanged; a caller must not take that for "no
// VLAN in use".
bool TTunnelList::CollectVLANNames(std::vector<std::string>& Names) const
{
  TTryIteration Lock(*this);
  if (!Lock.Locked())
    return false;
  for (TConfigurableCollectionItem* Item = Lock.First(); Item; Item = GetNext(Item))
  {
    const auto* Tunnel = static_cast<const TTunnel*>(Item);
    std::string Text;
    Tunnel->GetTunnelSegmentationID()->GetText(Text);
    if (!Text.empty())
      Names.push_back(Text);
    const TConfigurableCollectionSelection& VLANs = *Tunnel->GetVLANs();
    for (int32_t I = 0; I < VLANs.GetCount(); ++I)
      Names.push_back(VLANs.Get(I));
    // Pending names are held apart from the selected ones, so they are added separately; otherwise
    // a VLAN named only there would be missing from the result.
    for (int32_t I = 0; I < VLANs.GetPendingNames().GetCount(); ++I)
      Names.push_back(VLANs.GetPendingNames().Get(I));
  }
  return true;
}

} // namespace corvalin
