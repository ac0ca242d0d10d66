/*
 * Holds the settings for routing towards the WAN as one object: the routing rules, the
 * masquerading and port forwarding entries, the VLAN list and two private transfer networks. The
 * property table exposes them by name; the lists are handed out through getters alone, while the
 * networks pass through setters that check the text. The constructor puts in default networks,
 * which stand until an accepted text replaces them. When the tun devices are created, each network
 * is split into a lower half for tun0 and an upper half for tun1.
 */
#include "routingcore/routingsettings.h"

#include "appliance/routervlans.h"
#include "routingcore/natsettings.h"
#include "routingcore/routingrules.h"

namespace corvalin
{

namespace
{

// Both transfer network properties share this text and the next one. Each puts its own example
// between the two, which is why the second begins with a dash.
constexpr const char* TransferDescription =
    "For internal routing and virtual interfaces (internally used for VPN tunnels), the routers needs to get "
    "a "
    "private network IP range assigned (in CIDR notation). It is important that this IP range is not used "
    "for "
    "anything else in your network, in other words not routed through this router or assigned on any "
    "physical "
    "interface (however, other Corvalin routers on your network may use the same Transfer network range).\n";
constexpr const char* TransferReboot =
    " - this is the default and only needs to changed in case this or an overlapping range is used somewhere "
    "else in your network.\nAs IPs from this private network are assigned to virtual interfaces on router "
    "startup, changes to this setting won't be applied until the router is rebooted.\n";

// A colon settles the family: IPv6 text has to contain one, dotted IPv4 text cannot. The prefix
// limits alone would not do, as fd00::/16 is within the IPv4 limit of 24.
bool IsIPv6Text(const std::string& Text)
{
  return Text.find(':') != std::string::npos;
}

} // namespace

const TPropertyTable& TRoutingSettings::ClassProperties()
{
  using C = TRoutingSettings;
  // Built on the first call and shared by all objects of the class. The four lists are added
  // without a setter, so the table offers no way to replace a list object that others refer to.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TRoutingSettings")
          .Add("Rules", &C::GetRules, Shown("WAN/VPN routing rules", ""))
          .Add("NATRules", &C::GetNATRules, Shown("Masquerading (WAN to LAN Source NAT) entries", ""))
          .Add("PortforwardingRules", &C::GetPortforwardingRules,
               Shown("Portforwarding (LAN to WAN Destination NAT) entries", ""))
          .Add("VLANs", &C::GetVLANs, Shown("VLAN definitions", ""))
          .Add("TransferNetwork", &C::GetTransferNetwork, &C::SetTransferNetwork,
               Shown("Transfer network (router internal)",
                     std::string(TransferDescription) + "Example setting: 172.23.0.0/16" + TransferReboot +
                         "The minimum subnet size needs to be a /24, the maximum is a /16.")
                   .Limits(2, 43))
          .Add("V6TransferNetwork", &C::GetV6TransferNetwork, &C::SetV6TransferNetwork,
               Shown("IPv6 Transfer network (router internal)",
                     std::string(TransferDescription) +
                         "Example setting: fdae:b02f:ccb6:0d85:7369:6a87:fa62/112" + TransferReboot +
                         "The minimum subnet size needs to be a /120, the maximum is a /112.")
                   .Limits(2, 43))
          .Build();
  return Table;
}

// The NAT and port forwarding lists take a reference to the VLAN list, so that one must exist
// first. Members are initialised in the order the class declares them, whatever the order written
// here.
TRoutingSettings::TRoutingSettings(TRouteRegistry& Registry, TTaskletManager* Tasklets)
    : FVLANs(std::make_unique<TVLANCollection>()),
      FRules(std::make_unique<TRoutingRuleCollection>(Registry, Tasklets)),
      FNATRules(std::make_unique<TRouterNATSettingsCollection>(*FVLANs)),
      FPortforwardingRules(std::make_unique<TRouterPortForwardingSettingsCollection>(*FVLANs))
{
  // The unique_ptr fields still decide how long the lists live; this only ties each to its parent.
  // A list added to the class needs a place here too.
  for (TConfigurableBase* Child : std::initializer_list<TConfigurableBase*>{
           FRules.get(), FNATRules.get(), FPortforwardingRules.get(), FVLANs.get()})
    Child->SetOwner(this);
  // The defaults go straight into the fields, past the setters and their call of Changed.
  FTransferNetwork.SetCIDRString(DefaultTransferNetwork);
  FV6TransferNetwork.SetCIDRString(DefaultV6TransferNetwork);
  SetObjectName("Routing");
  SetVisibleName("WAN/VPN Routing and NAT");
  SetDescription(
      "Using this object, all settings related to routing to the WAN (remote sites connected using VPN "
      "Tunnels) "
      "are configured.\nMost of these settings are only relevant for VPN Hubs. VPN Nodes that are only "
      "connected "
      "to a single VPN Hub don't have much to decide - all traffic coming in from the LAN interface is "
      "supposed "
      "to be routed to said VPN Hub through a single tunnel. Also, NAT for private IP addresses usually is "
      "applied when leaving the VPN network towards the internet - which also commonly happens at the VPN "
      "Hub.\n"
      "For VPN Hubs, the [i]WAN/VPN routing rules[/i] are used to decide which VPN Tunnel (and VPN Node) "
      "incoming "
      "traffic from the Internet and other VPN Nodes should be routed to. In addition to traditional "
      "destination-based routing (\"forward all packets with destination 10.1.1.0/24 to this Tunnel\") it is "
      "also possible to do routing decisions based on other criteria like port ranges or source "
      "addresses.\nIf "
      "you are using private IP addresses (which can't be routed on the Internet) for your VPN, source IP "
      "addresses of packets leaving the VPN towards the Internet may be \"masqueraded\" to get a replacement "
      "public source IP address - this is also commonly called Network Address Translation (NAT). Outbound "
      "NAT "
      "is commonly configured at the VPN Hub, not at the VPN Node");
  SetStoredInFile(true);
}

TRoutingSettings::~TRoutingSettings()
{
  // Users of the VLAN list go before the list itself, since the NAT and port forwarding entries
  // were built on a reference to it.
  FPortforwardingRules.reset();
  FNATRules.reset();
  FRules.reset();
  FVLANs.reset();
}

void TRoutingSettings::SetTransferNetwork(const std::string& Text)
{
  TCIDR Parsed;
  // Only an IPv4 network: the tun devices' IPv4 addresses come from it.
  if (!Text.empty() && !IsIPv6Text(Text) && Parsed.Parse(Text) && Parsed.PrefixLength <= 24)
    FTransferNetwork.SetCIDRString(Text);
  // Reached for refused text as well; the caller gets no result and has to read the network back
  // to see whether it was taken.
  Changed(false);
}

void TRoutingSettings::SetV6TransferNetwork(const std::string& Text)
{
  TCIDR Parsed;
  if (!Text.empty() && Parsed.Parse(Text) && IsIPv6Text(Text) && Parsed.PrefixLength <= 120)
    FV6TransferNetwork.SetCIDRString(Text);
  Changed(false);
}

} // namespace corvalin
