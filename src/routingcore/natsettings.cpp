/*
 * Turns the router's masquerading and port forwarding settings into the fixed-size rule records
 * that NAT processors match packets against. Property tables tie names to the entries' getters and
 * setters, and the setters report an accepted value through Changed. A polling TNATRuleList sees
 * the moved change count and calls BuildRules on the collection, which walks the entries, drops
 * those that cannot become an IPv4 rule and writes the rest in network order. The segmentation ID
 * takes a longer path: the entry's choice over the VLAN list calls back, and the callback caches
 * the number the rule build reads later.
 */
#include "routingcore/natsettings.h"

#include "appliance/routervlans.h"
#include "config/configtoollist.h"
#include "config/configtypes.h"
#include "config/itemwalk.h"
#include "foundation/inputvalidation.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"

#include <arpa/inet.h>

#include <cstring>

namespace corvalin
{

namespace
{

// Inclusive bound: SegmentationIDOfChoice accepts 4095 and refuses 4096.
constexpr uint32_t HighestSegmentationID = 4095;

// Builds the choice over the VLAN list that an entry owns. OnChange captures the entry's this
// pointer, so the choice must not outlive the entry; holding it in the entry's unique_ptr ensures
// that.
std::unique_ptr<TConfigurableCollectionEnumeration> SegmentationChoice(TVLANCollection& VLANs,
                                                                       std::function<void()> OnChange)
{
  auto Choice = std::make_unique<TConfigurableCollectionEnumeration>(VLANs);
  // The callback's text argument is dropped on purpose: the handlers read the choice again through
  // SegmentationIDOfChoice.
  Choice->SetOnChange([OnChange = std::move(OnChange)](TVirtualString&) { OnChange(); });
  return Choice;
}

// Zero is accepted because it has a meaning in the rules (any port, or port kept);
// BuildPortForwardingRules refuses it later where TCP or UDP needs a real port. The upper bound
// makes the later cast to uint16_t lossless.
bool ValidPort(int32_t Value)
{
  return Value >= 0 && Value <= 65535;
}

// The first 4 bytes of an IPv4 text, network order; false for anything else.
bool IPv4Of(const std::string& Text, uint32_t& Address)
{
  // The tests run left to right, so an empty text or one with a colon (IPv6) never reaches
  // StrToIPv4 and leaves Address as the caller set it.
  return !Text.empty() && Text.find(':') == std::string::npos && StrToIPv4(Text, Address);
}

uint32_t IPv4Part(const TIPv4orV6Address& Address)
{
  uint32_t v;
  std::memcpy(&v, Address.Bytes + 12, 4);
  return v;
}

void AddTools(TConfigurableCollectionItem& Item)
{
  Item.AJAXTools().AddTool("objectbackup", "Backup", "", true, false);
  Item.AJAXTools().AddTool("objectrestore", "Restore", "", true, false);
}

} // namespace

// ID is written even when the result is false: the text 5000 gives ID 5000 and false, while a text
// without a number gives 0 and true. Callers therefore read into a local and copy it only after
// true.
bool SegmentationIDOfChoice(const TConfigurableCollectionEnumeration& Choice, uint32_t& ID)
{
  std::string Text;
  Choice.GetText(Text);
  const int32_t Value = VLANIdFromText(Text);
  ID = Value < 0 ? 0 : uint32_t(Value);
  return ID <= HighestSegmentationID;
}

// ---- TRouterNATSettings

const TPropertyTable& TRouterNATSettings::ClassProperties()
{
  using C = TRouterNATSettings;
  // Built once, on the first call, and shared by all entries of this class. The property names are
  // also used as plain strings in SetValueSource and in the collection's ItemColumns, so a rename
  // here must be made there too.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollectionItem>("TRouterNATSettings")
          .Add("Name", &C::GetName, &C::SetName, Shown("Name", "Name of this NAT rule").Limits(0, 64))
          .Add<TCIDRString>(
              "Network", &C::GetNetwork, &C::SetNetwork,
              Shown("Network",
                    "This is a single IP address or a network in CIDR notation that should be masqueraded "
                    "using NAT. Examples: 10.0.0.1, 192.168.10.0/24")
                  .Limits(2, 43))
          .Add<TIPv4orV6String>(
              "MaskIP", &C::GetMaskIP, &C::SetMaskIP,
              Shown(
                  "IP to mask with",
                  "Single IP address the network should be masked with. This needs to be either a public IP "
                  "address which is routed through this device, or an IP address that is locally bound on an "
                  "interface of this router.\n On a Hub, typically the LAN IP address of the Hub is used "
                  "here.")
                  .Limits(0, 40))
          .Add("TunnelSegmentationID", &C::GetTunnelSegmentationID, &C::SetTunnelSegmentationID,
               Shown("Tunnel Segmentation ID",
                     "TunnelSegmentation ID this NAT entry should match to. NAT will also be executed for "
                     "connections which use a VPN Tunnel configured to use this Tunnel Segmentation ID. The "
                     "default value 0 will match any Tunnel Segmentation ID - however with a lower priority "
                     "than other matching NAT rules that have a matching non-zero Tunnel Segmentation ID.")
                   .Limits(0, 4094))
          .Build();
  return Table;
}

// Collection must really be a TRouterNATSettingsCollection: the casts are unchecked, and the VLAN
// list is fetched through them while the members are still being initialised.
TRouterNATSettings::TRouterNATSettings(TConfigurableCollection& Collection)
    : TConfigurableCollectionItem(Collection),
      FSegmentation(SegmentationChoice(static_cast<TRouterNATSettingsCollection&>(Collection).VLANs(),
                                       [this] { SegmentationIDChanged(); }))
{
  // The starting network has an all-zero address, which BuildSourceNATRules skips, so a new entry
  // yields no rule until a network is set.
  FNetwork.SetCIDRString("0.0.0.0/0");
  // Offers the same VLAN list that FSegmentation chooses from, under the property name used in
  // ClassProperties.
  MetaData().SetValueSource("TunnelSegmentationID",
                            static_cast<TRouterNATSettingsCollection&>(Collection).VLANs());
  AddTools(*this);
  SetStoredInFile(true);
}

TRouterNATSettings::~TRouterNATSettings() = default;

// Keeps FName equal to the object name whichever way the name is set, through SetName, Loaded or a
// call from the base class.
void TRouterNATSettings::SetObjectName(const std::string& Name)
{
  TConfigurableCollectionItem::SetObjectName(Name);
  FName = Name;
}

void TRouterNATSettings::Loaded()
{
  TConfigurableCollectionItem::Loaded();
  if (FName.empty())
    SetObjectName(FNetwork.CIDRString());
}

// An empty value keeps the present name, but Changed is still called, so the rules may be rebuilt
// without a difference.
void TRouterNATSettings::SetName(const std::string& Value)
{
  if (!Value.empty())
  {
    SetObjectName(Value);
    SetVisibleName(Value);
  }
  Changed(false);
}

// No check is made here on what kind of network results; BuildSourceNATRules later passes over
// IPv6 networks and those whose address is zero.
void TRouterNATSettings::SetNetwork(const std::string& Value)
{
  FNetwork.SetCIDRString(Value);
  Changed(false);
}

// A text that IsValidIPAddress refuses leaves the old address in place and reports no change, so
// the running rules stay as they are.
void TRouterNATSettings::SetMaskIP(const std::string& Value)
{
  if (!IsValidIPAddress(Value))
    return;
  FMaskIP = Value;
  Changed(false);
}

// Only the selected item is taken over; FSegmentation itself stays, since it carries the callback
// to this entry. FSegmentationID and the call to Changed follow from SegmentationIDChanged, not
// from here.
void TRouterNATSettings::SetTunnelSegmentationID(const TConfigurableCollectionEnumeration& Source)
{
  FSegmentation->SetItem(Source.GetItem());
}

// Caches the chosen number so that a rule build needs no lookup in the VLAN list. When the choice
// stands for a number above the bound, the last usable ID stays: after 100, a choice of 5000
// leaves 100 and reports nothing.
void TRouterNATSettings::SegmentationIDChanged()
{
  uint32_t ID = 0;
  if (!SegmentationIDOfChoice(*FSegmentation, ID))
    return;
  FSegmentationID = ID;
  Changed(false);
}

// ---- TRouterPortForwardingSettings

const TPropertyTable& TRouterPortForwardingSettings::ClassProperties()
{
  using C = TRouterPortForwardingSettings;
  // The port limits repeat the range of ValidPort, which the setters apply themselves; a change of
  // range has to be made in both places.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollectionItem>("TRouterPortForwardingSettings")
          .Add("Name", &C::GetName, &C::SetName,
               Shown("Name", "Name of this port forwarding rule").Limits(0, 64))
          .Add<TIPv4orV6String>(
              "DestinationIP", &C::GetDestinationIP, &C::SetDestinationIP,
              Shown("Original Destination IP",
                    "The original IP address to match on. This usually should be an IP address that is bound "
                    "to the local LAN interface. [b]Make sure you are not forwarding the IP address fully or "
                    "for ports that you are using to access this web interface or other services of this "
                    "router![/b]")
                  .Limits(0, 40))
          .Add("DestinationPort", &C::GetDestinationPort, &C::SetDestinationPort,
               Shown(
                   "Original Destination Port",
                   "The original TCP or UDP port this rule should match on. For all other IP protocols, this "
                   "is ignored.")
                   .Limits(0, 65535))
          .Add("Protocol", &C::GetProtocol, &C::SetProtocol,
               Shown("IP Protocol",
                     "This is the IP protocol this rule should match on. A port translation only happens for "
                     "TCP and UDP protocols, for all other IP protocols only the IP is translated. [b]If you "
                     "choose [i]Ignore[/i] all protocols and ports of this IP are forwarded, the IP becomes "
                     "completely unavailable for anything else. Never do this for IPs that you use to access "
                     "this router itself![/b]"))
          .Add("TunnelSegmentationID", &C::GetTunnelSegmentationID, &C::SetTunnelSegmentationID,
               Shown("Tunnel Segmentation ID",
                     "Tunnel Segmentation ID a connection should be assigned to after doing the port "
                     "forwarding.")
                   .Limits(0, 4094))
          .Add<TIPv4orV6String>("NewIP", &C::GetNewIP, &C::SetNewIP,
                                Shown("New Destination IP", "The new IP address to use. This should be an IP "
                                                            "address that is located behind a VPN Tunnel.")
                                    .Limits(0, 40))
          .Add(
              "NewPort", &C::GetNewPort, &C::SetNewPort,
              Shown(
                  "New Destination Port",
                  "The new TCP or UDP port that should be used. For all other IP protocols, this is ignored.")
                  .Limits(0, 65535))
          .Build();
  return Table;
}

// The same unchecked cast as in TRouterNATSettings, here to the port forwarding collection. A new
// entry starts as TCP with empty addresses and zero ports, so BuildPortForwardingRules logs and
// leaves it out until it is filled in.
TRouterPortForwardingSettings::TRouterPortForwardingSettings(TConfigurableCollection& Collection)
    : TConfigurableCollectionItem(Collection),
      FSegmentation(
          SegmentationChoice(static_cast<TRouterPortForwardingSettingsCollection&>(Collection).VLANs(),
                             [this] { SegmentationIDChanged(); }))
{
  MetaData().SetValueSource("TunnelSegmentationID",
                            static_cast<TRouterPortForwardingSettingsCollection&>(Collection).VLANs());
  AddTools(*this);
  SetStoredInFile(true);
}

TRouterPortForwardingSettings::~TRouterPortForwardingSettings() = default;

// FName mirrors the object name, and rule building uses it to name a refused entry in the log.
void TRouterPortForwardingSettings::SetObjectName(const std::string& Name)
{
  TConfigurableCollectionItem::SetObjectName(Name);
  FName = Name;
}

void TRouterPortForwardingSettings::SetName(const std::string& Value)
{
  if (!Value.empty())
  {
    SetObjectName(Value);
    SetVisibleName(Value);
  }
  Changed(false);
}

void TRouterPortForwardingSettings::SetDestinationIP(const std::string& Value)
{
  if (!IsValidIPAddress(Value))
    return;
  FDestinationIP = Value;
  Changed(false);
}

// An unchanged or out-of-range port returns before Changed, so it does not set off a rebuild of
// the rules.
void TRouterPortForwardingSettings::SetDestinationPort(int32_t Value)
{
  if (Value == FDestinationPort || !ValidPort(Value))
    return;
  FDestinationPort = Value;
  Changed(false);
}

// The ports are not looked at again here: an entry with port 0 that is switched to TCP or UDP is
// accepted now and refused when the rules are built.
void TRouterPortForwardingSettings::SetProtocol(TClassifyIPProtocol Value)
{
  if (Value == FProtocol)
    return;
  FProtocol = Value;
  Changed(false);
}

// As with masquerading entries, the number itself arrives through the choice's callback.
void TRouterPortForwardingSettings::SetTunnelSegmentationID(const TConfigurableCollectionEnumeration& Source)
{
  FSegmentation->SetItem(Source.GetItem());
}

void TRouterPortForwardingSettings::SetNewIP(const std::string& Value)
{
  if (!IsValidIPAddress(Value))
    return;
  FNewIP = Value;
  Changed(false);
}

// Zero can be stored, but with TCP or UDP it keeps the entry out of the rules.
void TRouterPortForwardingSettings::SetNewPort(int32_t Value)
{
  if (Value == FNewPort || !ValidPort(Value))
    return;
  FNewPort = Value;
  Changed(false);
}

// An ID out of range leaves both FSegmentationID and the change count alone, so the rules go on
// using the earlier number.
void TRouterPortForwardingSettings::SegmentationIDChanged()
{
  uint32_t ID = 0;
  if (!SegmentationIDOfChoice(*FSegmentation, ID))
    return;
  FSegmentationID = ID;
  Changed(false);
}

// ---- the collections

const TPropertyTable& TRouterNATSettingsCollection::ClassProperties()
{
  using C = TRouterNATSettingsCollection;
  // AddItem and DeleteItem are actions dressed as properties: they have no getter and are not
  // stored, so writing one acts on the list and leaves no value behind.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollection>("TRouterNATSettingsCollection")
          .Add<std::string>("AddItem", NoGetter, &C::SetAddItem,
                            Shown("Create a new masquerading entry",
                                  "Enter a descriptive name for this NAT entry - the name might for example "
                                  "include the network in CIDR notation this entry is for.")
                                .NotStored()
                                .Limits(0, 64))
          .Add<TConfigurableCollectionEnumerationString>(
              "DeleteItem", NoGetter, &C::SetDeleteItem,
              Shown("Delete an existing masquerading entry", "Please select the masquerading entry to delete")
                  .NotStored()
                  .Limits(0, 64))
          .Build();
  return Table;
}

// VLANs is kept by reference and handed to every entry's constructor, so it must outlive this
// collection and its entries.
TRouterNATSettingsCollection::TRouterNATSettingsCollection(TVLANCollection& VLANs) : FVLANs(VLANs)
{
  SetObjectName("NATRules");
  SetVisibleName("Masquerading (Outbound NAT) Entries");
  SetDescription(
      "These are NAT configuration entries used for masquerading private source IP addresses coming "
      "in from the WAN getting forwarded to the public Internet through the LAN port. These settings "
      "usually only makes sense when applied on a VPN Hub.");
  SetStoredInFile(true);
  // These names must match properties in TRouterNATSettings::ClassProperties.
  for (const char* Column : {"Name", "Network", "MaskIP", "TunnelSegmentationID"})
    ItemColumns().Add(Column);
  AddSettingsCollectionTools(AJAXTools());
}

// Called by TNATRuleList::Reload once RuleChangeCount differs from the count it last saw.
void TRouterNATSettingsCollection::BuildRules(std::vector<TSourceNATRule>& Rules) const
{
  BuildSourceNATRules(*this, Rules);
}

const TPropertyTable& TRouterPortForwardingSettingsCollection::ClassProperties()
{
  using C = TRouterPortForwardingSettingsCollection;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollection>("TRouterPortForwardingSettingsCollection")
          .Add<std::string>("AddItem", NoGetter, &C::SetAddItem,
                            Shown("Create a new port forwarding entry",
                                  "Enter a unique name for this port forwarding rule to create a new entry.")
                                .NotStored()
                                .Limits(0, 64))
          .Add<TConfigurableCollectionEnumerationString>(
              "DeleteItem", NoGetter, &C::SetDeleteItem,
              Shown("Delete an existing port forwarding entry",
                    "Enter the unique name of the port forwarding rule to delete.")
                  .NotStored()
                  .Limits(0, 64))
          .Build();
  return Table;
}

// The VLAN list is held by reference here too and must outlive the collection.
TRouterPortForwardingSettingsCollection::TRouterPortForwardingSettingsCollection(TVLANCollection& VLANs)
    : FVLANs(VLANs)
{
  SetObjectName("PortforwardingRules");
  SetVisibleName("Port forwarding entries");
  SetDescription(
      "Port forwarding allows you to map the destination IP address of connections coming in from the LAN "
      "port "
      "to private IP addresses located behind a VPN Tunnel. This port forwarding is strictly meant for "
      "connections going to VPN Tunnels, and therefore [b]only makes sense on VPN Hubs, not VPN Nodes[/b].\n"
      "Port forwarding entries may use IP addresses which are bound to the LAN interface, it is however also "
      "possible to configure it for IPs that are not locally bound - for example an IP address of a block "
      "which "
      "is routed to one of the VPN Tunnels.\n[b]When creating port forwarding entries that are using an IP "
      "address bound to this router, take extreme caution - if you forward the full IP ([i]IP Protocol[/i] "
      "is "
      "set to [i]Ignore[/i]) or forward a port that is locally used on this router (like port 80 and 443 for "
      "the web interface), the router will become unreachable for you![/b].");
  SetStoredInFile(true);
  // The order of the names is the order in which the columns are added; each one is a property of
  // TRouterPortForwardingSettings.
  for (const char* Column :
       {"Name", "DestinationIP", "Protocol", "DestinationPort", "NewIP", "NewPort", "TunnelSegmentationID"})
    ItemColumns().Add(Column);
  AddSettingsCollectionTools(AJAXTools());
}

void TRouterPortForwardingSettingsCollection::BuildRules(std::vector<TPortForwardingRule>& Rules) const
{
  BuildPortForwardingRules(*this, Rules);
}

// ---- rule building

void BuildSourceNATRules(const TRouterNATSettingsCollection& Collection, std::vector<TSourceNATRule>& Rules)
{
  // The result replaces what the caller had, so a list without usable entries ends as an empty
  // rule set.
  Rules.clear();
  for (auto* Entry : TItemWalk(Collection))
  {
    uint32_t MaskAddress = 0;
    const TCIDR& Network = Entry->Network();
    if (Entry->GetMaskIP().empty() || Network.IsIPv6 || IPv4Part(Network.Network) == 0 ||
        !IPv4Of(Entry->GetMaskIP(), MaskAddress))
      continue;
    Rules.push_back(
        {IPv4Part(Network.Network), IPv4Part(Network.Mask), MaskAddress, Entry->SegmentationID()});
  }
}

void BuildPortForwardingRules(const TRouterPortForwardingSettingsCollection& Collection,
                              std::vector<TPortForwardingRule>& Rules)
{
  Rules.clear();
  for (auto* Entry : TItemWalk(Collection))
  {
    const TClassifyIPProtocol Protocol = Entry->GetProtocol();
    // Stays null for an entry that passes. The chain stops at the first match, so an entry with
    // several faults is logged with one; port 0 counts as a fault only for TCP and UDP.
    const char* Reason = nullptr;
    if (Entry->GetDestinationIP().empty() || Entry->GetDestinationIP() == "0.0.0.0")
      Reason = "] contains an illegal empty destination IP, rule ignored.";
    else if (Entry->GetNewIP().empty() || Entry->GetNewIP() == "0.0.0.0")
      Reason = "] contains an illegal empty new destination IP, rule ignored.";
    else if (Protocol == cpTCP && Entry->GetDestinationPort() == 0)
      Reason = "] contains an illegal TCP destination port 0, rule ignored.";
    else if (Protocol == cpUDP && Entry->GetDestinationPort() == 0)
      Reason = "] contains an illegal UDP destination port 0, rule ignored.";
    else if (Protocol == cpTCP && Entry->GetNewPort() == 0)
      Reason = "] contains an illegal TCP new destination port 0, rule ignored.";
    else if (Protocol == cpUDP && Entry->GetNewPort() == 0)
      Reason = "] contains an illegal UDP new destination port 0, rule ignored.";
    if (Reason != nullptr)
    {
      // Reason begins with the bracket that closes the entry's name: an entry called web gives
      // "[web] contains an illegal TCP destination port 0, rule ignored." The line is written
      // again on each rebuild while the entry stays unusable.
      LogFmt(lsError, "[ROUTING] [PORT FORWARDING] [", Entry->GetName(), Reason);
      continue;
    }
    uint32_t Destination = 0;
    uint32_t NewAddress = 0;
    // Both addresses must be IPv4; an entry with an IPv6 address on either side is left out
    // without a log line.
    if (!IPv4Of(Entry->GetDestinationIP(), Destination) || !IPv4Of(Entry->GetNewIP(), NewAddress))
      continue;
    // The braces zero the spare bytes as well. TNATRuleList compares rules with memcmp, so stray
    // values there could make equal rules look different.
    TPortForwardingRule Rule{};
    Rule.DestinationAddress = Destination;
    // The setter has limited the port to 0 to 65535, so the cast loses nothing. Port 8080 (0x1F90)
    // is stored as the bytes 1F 90, as it appears in a packet.
    Rule.DestinationPort = htons(uint16_t(Entry->GetDestinationPort()));
    Rule.Protocol = IPProtocolKindToNumber(Protocol);
    Rule.NewAddress = NewAddress;
    Rule.NewPort = htons(uint16_t(Entry->GetNewPort()));
    // Both protocol fields must carry the same number, so the copy is taken from the field just
    // set.
    Rule.ProtocolCopy = Rule.Protocol;
    // Here the ID is assigned to the forwarded connection, whereas in a masquerading rule it is a
    // condition to match; 0 assigns none.
    Rule.SegmentationID = Entry->SegmentationID();
    Rules.push_back(Rule);
  }
}

} // namespace corvalin
