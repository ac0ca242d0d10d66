/*
 * Turns the LAN settings into system state: the network.conf file, kernel routes, packet filter
 * rules, resolver tables and records on a shared list. Loaded and SetApplySettings drive the same
 * steps in a fixed order: WriteNetworkConf rebuilds the resolver tables and queues the address
 * records, the LAN script restarts the interface, routes and filters follow, and one flush sends
 * the queued records. Installed rules and routes are remembered in memory and in state files, so
 * that a later run can remove exactly what an earlier one added. Resolvers, notifications,
 * tasklets and most callbacks are optional and are tested before use.
 */
#include "appliance/routerlansettings.h"

#include "appliance/lanresolvers.h"
#include "appliance/processactions.h"
#include "appliance/routervlans.h"
#include "config/atomicfilewrite.h"
#include "config/configtoollist.h"
#include "config/configtypes.h"
#include "config/itemwalk.h"
#include "foundation/inputvalidation.h"
#include "foundation/interfaceinfo.h"
#include "foundation/interfacenotification.h"
#include "foundation/log.h"
#include "foundation/programpaths.h"
#include "foundation/sharedlistmanager.h"
#include "foundation/sharedmessageclient.h"
#include "foundation/systemcommands.h"
#include "foundation/taskletmanager.h"
#include "foundation/vlaninterfacename.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace corvalin
{

namespace
{

constexpr uint8_t LANAttribute = 3;
constexpr int32_t LastVLANId = 4094;
constexpr int32_t ListProcessInterval = 100;
constexpr int32_t GratuitousARPRepeatDelay = 5000;
constexpr const char* IPv4Restore = "/usr/sbin/iptables-restore";
constexpr const char* IPv6Restore = "/usr/sbin/ip6tables-restore";
// The values index both RuleStateNames and FInstalledRules, so the order here and in the name
// table must stay the same.
enum TRuleSet
{
  rsIPv4Filter,
  rsIPv6Filter,
  rsIPv6NAT
};
// These are file names in the state directory. After a rename, the next start in the same boot
// would find no list of installed rules and would add its own without deleting the old ones.
const char* const RuleStateNames[] = {"iptables-rules", "ip6tables-rules", "ip6tables-nat-rules"};
// Index 0 is IPv4 and index 1 is IPv6, as in FInstalledRoutes.
const char* const RouteStateNames[] = {"ipv4-routes", "ipv6-routes"};

// The value goes in as it is, without escaping, so callers must pass text that holds no quote.
// Here these are addresses, numbers, fixed words and a gateway that its setter has checked.
std::string Quoted(const std::string& Name, const std::string& Value)
{
  return Name + "=\"" + Value + "\"";
}

std::string JoinLines(const std::vector<std::string>& Lines)
{
  // The last line ends in a newline too, and an empty list gives an empty text. SplitLines turns
  // the result back into the same list as long as no line is empty.
  std::string Text;
  for (const std::string& Line : Lines)
    Text += Line + "\n";
  return Text;
}

std::vector<std::string> SplitLines(const std::string& Text)
{
  std::vector<std::string> Lines;
  std::istringstream Stream(Text);
  // Blank lines are dropped, so an empty file reads back as an empty list and not as one empty
  // rule.
  for (std::string Line; std::getline(Stream, Line);)
    if (!Line.empty())
      Lines.push_back(Line);
  return Lines;
}

// The rules that let the DHCP and remote service ports of one LAN interface
// through to the router's own stack and drop everything else.
void AddInterfaceRules(std::vector<std::string>& Rules, const std::string& I, bool IPv6, bool WithForward)
{
  // The rules carry neither -A nor -D. ApplyFilterBatch puts one or the other in front, so the
  // text that added a rule is also the text that deletes it.
  Rules.push_back("INPUT -i " + I + " -p tcp --dport 20022 -j ACCEPT");
  Rules.push_back("INPUT -i " + I + " -p udp --dport 67 -j ACCEPT");
  Rules.push_back("INPUT -i " + I + " -p udp --dport 68 -j ACCEPT");
  // IPv6 finds its neighbours by ICMPv6 where IPv4 uses ARP, which iptables does not see. Without
  // these two rules the DROP below would cut off neighbour discovery on the interface.
  if (IPv6)
  {
    Rules.push_back("INPUT -i " + I + " -p icmpv6 --icmpv6-type neighbor-solicitation -j ACCEPT");
    Rules.push_back("INPUT -i " + I + " -p icmpv6 --icmpv6-type neighbor-advertisement -j ACCEPT");
  }
  // The first matching rule decides, so this DROP has to come after every ACCEPT for the
  // interface.
  Rules.push_back("INPUT -i " + I + " -j DROP");
  if (WithForward)
    Rules.push_back("FORWARD -i " + I + " -j DROP");
}

// The fields of an address object in a record.
void FillAddressFields(TLANRecord& Record, const TCIDR& Address)
{
  // All four values come from the same TCIDR, so the network, mask and last address in a record
  // always belong to its address.
  Record.Address = Address.Address;
  Record.Network = Address.Network;
  Record.Mask = Address.Mask;
  Record.LastAddress = Address.LastAddress;
}

// The arguments of ip for a route text ("10.0.0.0/8 via 10.0.0.1 dev eth0"),
// whose words were each validated.
std::vector<std::string> RouteArguments(const char* Verb, const std::string& Text)
{
  std::vector<std::string> Argv = {"route", Verb};
  std::istringstream Stream(Text);
  for (std::string Word; Stream >> Word;)
    Argv.push_back(Word);
  return Argv;
}

} // namespace

TLANSettingsPaths DefaultLANSettingsPaths()
{
  return {ConfigDirectory() + "network.conf", ConfigDirectory() + "corvalin-lan/", ""};
}

std::string CurrentBootId()
{
  try
  {
    // The kernel makes a new id at each boot, which lets saved state be matched to the running
    // system. A failed read gives an empty text and not an exception.
    std::string Id = ReadWholeFile("/proc/sys/kernel/random/boot_id");
    // If the text has nothing but newlines, find_last_not_of gives npos, and adding 1 wraps it to
    // 0, so the whole text is erased.
    Id.erase(Id.find_last_not_of("\n") + 1);
    return Id;
  }
  catch (const std::exception&)
  {
    return {};
  }
}

const TPropertyTable& TRouterLANSettings::ClassProperties()
{
  using C = TRouterLANSettings;
  // Netmask is not stored because the CIDR text of IPAddress holds the prefix. ApplySettings is
  // not stored either: it is a trigger, and setting it to true runs the whole apply sequence.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TRouterLANSettings")
          .Add<TCIDRString>("IPAddress", &C::GetIPAddress, &C::SetIPAddress,
                            Shown("LAN IP Address",
                                  "The main LAN IPv4 address with its prefix: the LAN gateway and the web "
                                  "administration address. IPv6 addresses go into aliases.")
                                .Limits(0, 40))
          .Add<TIPv4NetmaskString>(
              "Netmask", &C::GetNetmask, &C::SetNetmask,
              Shown("LAN Netmask", "The netmask of the main address.").NotStored().Limits(0, 40))
          .Add<THostnameString>("Hostname", &C::GetHostname, &C::SetHostname,
                                Shown("DNS Hostname",
                                      "The DNS name of the LAN address; also the name of the web "
                                      "administration certificate.")
                                    .Limits(0, 40))
          .Add<TIPv4orV6String>("DefaultGateway", &C::GetDefaultGateway, &C::SetDefaultGateway,
                                Shown("Default Gateway IP",
                                      "The default gateway on the LAN, meant for hubs; on "
                                      "nodes the tunnel is the default route.")
                                    .Limits(0, 40))
          .Add<THostnameString>("TestDownloadServer", &C::GetTestDownloadServer, &C::SetTestDownloadServer,
                                Shown("Test download server",
                                      "The host name or address of the server whose test files the "
                                      "download tests fetch (tool download -cdn, the download test and "
                                      "connectivity diagnostics of the web interface); empty: none.")
                                    .Limits(0, 253))
          .Add("AllowRouteBack", &C::GetAllowRouteBack, &C::SetAllowRouteBack,
               Shown("Allow route-back",
                     "Packets from the LAN (any VLAN) may be routed back to the LAN or another "
                     "VLAN; when off they are dropped."))
          .Add("RouteFilter", &C::GetRouteFilter, &C::SetRouteFilter,
               Shown("Route filtering",
                     "Checks that a LAN packet's source address could be routed back to the "
                     "same LAN or VLAN (anti-spoofing)."))
          .Add("AllVLANsMayTalkToSeg0Tunnels", &C::GetAllVLANsMayTalkToSeg0Tunnels,
               &C::SetAllVLANsMayTalkToSeg0Tunnels,
               Shown("All VLANs may talk to (Segmentation ID 0) VPN Tunnels",
                     "Every VLAN may use tunnels with segmentation ID 0, instead of only tunnels whose "
                     "segmentation ID equals the VLAN id."))
          .Add("LogRouteBackDrops", &C::GetLogRouteBackDrops, &C::SetLogRouteBackDrops,
               Shown("Log route-back drops", "Logs packets dropped because route-back is off."))
          .Add("DynamicRouting", &C::GetDynamicRouting, &C::SetDynamicRouting,
               Shown("Use for Dynamic routing", "The dynamic routing service may use the LAN network."))
          .Add("LANAliases", &C::GetLANAliases, Shown("Additional LAN IPs (aliases)", ""))
          .Add("AdditionalLANRoutes", &C::GetAdditionalLANRoutes, Shown("Additional LAN routes", ""))
          .Add("ApplySettings", &C::GetApplySettings, &C::SetApplySettings,
               Shown("Apply LAN settings and restart LAN interface", "").NotStored())
          .Add("OSPFInterfaceSettings", &C::GetOSPFInterfaceSettings,
               Shown("OSPF/OSPF for IPv6 interface settings", ""))
          .Add("TrafficCounter", &C::GetTrafficCounter, Shown("Traffic counter", "").NotStored())
          .Build();
  return Table;
}

// The order of construction matters: the client needs the list manager, and both lists need the
// withdrawal callback that goes through the client.
TRouterLANSettings::TRouterLANSettings(TVLANCollection& VLANs, TLANSettingsLinks Links,
                                       TLANSettingsPaths Paths, TTaskletManager* Tasklets)
    : FVLANs(VLANs), FLinks(std::move(Links)), FPaths(std::move(Paths)), FTasklets(Tasklets)
{
  FLANListManager =
      std::make_unique<TSharedListManager>(LANSharedListItemSize, LANSharedListPoolSize, LANSharedListName);
  // Requests on the shared list are handled by this periodic task. Without a tasklet manager the
  // constructor sets up no processing, and the owner of the object has to see to it.
  if (FTasklets)
    FTasklets->AddTask(TaskletMethod<&TSharedListManager::ProcessRequests>(FLANListManager.get()), 0,
                       ListProcessInterval, ListProcessInterval);
  FLANListClient = std::make_unique<TSharedMessageClient>(FLANListManager.get());
  if (FLinks.InterfaceNotifications)
    FInterfaceClient = std::make_unique<TInterfaceNotificationClient>(FLinks.InterfaceNotifications, true);
  // The callback looks up FLANListClient when it runs, so the client must still exist whenever an
  // alias or route is deleted.
  const TRecordWithdrawal Withdraw = [this](uint32_t Id) { FLANListClient->QueueDeleteItem(int32_t(Id)); };
  FLANAliases = std::make_unique<TRouterLANAliasList>(FVLANs, Withdraw);
  FAdditionalLANRoutes = std::make_unique<TRouterLANRouteList>(FVLANs, Withdraw);
  FOSPFInterfaceSettings = std::make_unique<TOSPFInterfaceSettings>();
  FTrafficCounter = std::make_unique<TRawInterfaceTrafficCounter>();
  FTrafficCounter->SetInterface("eth0", "LAN Interface");
  FTrafficCounter->SetOwner(this);

  SetObjectName("LANSettings");
  SetVisibleName("LAN settings");
  SetDescription("Configures the LAN port: IP settings, aliases and DHCP server options. Changes take effect "
                 "only when applied, which shuts the LAN interface down and brings it up again. A wrong LAN "
                 "configuration can make the router unreachable, so that only a factory reset helps.");
  SetStoredInFile(true);
  AddEthernetPortTools(HTMLTools());
  AddEthernetPortTools(AJAXTools());
  AJAXTools().AddTool("capture", "Packet capture", "", true, false);
  CLITools().AddTool("ping", "Ping tool", "", false, false);
  CLITools().AddTool("traceroute", "Traceroute tool", "", false, false);
  CLITools().AddTool("download", "Download test tool", "", false, false);
}

TRouterLANSettings::~TRouterLANSettings()
{
  // Both tasks hold plain pointers, one to the list manager and one to this object, so they are
  // removed before anything they use is destroyed.
  if (FTasklets)
  {
    FTasklets->RemoveTask(TaskletMethod<&TSharedListManager::ProcessRequests>(FLANListManager.get()));
    FTasklets->RemoveTask(TaskletMethod<&TRouterLANSettings::SendGratuitousARPs>(this));
  }
  FInterfaceClient.reset();
  // The lists withdraw through the client: they go first.
  FLANAliases.reset();
  FAdditionalLANRoutes.reset();
  // The client was given a pointer to the list manager, so it goes while the manager, destroyed
  // later with the other members, still exists.
  FLANListClient.reset();
}

// ---- properties

std::string TRouterLANSettings::GetIPAddress() const
{
  // Under zeroconf the configured address is not in use, so it reads as empty, just like an
  // address that was never set.
  if (GetZeroconf() || IsZeroAddress(FAddress.Address))
    return {};
  return FAddress.CIDRString();
}

void TRouterLANSettings::SetIPAddress(const std::string& Value)
{
  // The main address is IPv4 only: the ARP announcement and the eth0 route below take it as a
  // 32-bit value.
  if (!Value.empty() && IsIPv6CIDR(Value))
  {
    Log(lsError, "IPv6 addresses are not supported as the main LAN IP address. Please create a LAN IP alias "
                 "instead to use IPv6.");
    return;
  }
  // Giving an address ends zeroconf. An empty text clears the address but leaves the zeroconf
  // switch as it was.
  if (!Value.empty())
    SetZeroconf(false);
  FAddress.SetCIDRString(Value);
  Changed(false);
}

std::string TRouterLANSettings::GetNetmask() const
{
  return AddressToStr(FAddress.Mask);
}

void TRouterLANSettings::SetNetmask(const std::string& Value)
{
  // The mask is applied to the main address itself, so there is no separate netmask field that
  // could disagree with the prefix.
  if (ApplyNetmaskText(FAddress, Value))
    Changed(false);
}

void TRouterLANSettings::SetDefaultGateway(const std::string& Value)
{
  // Empty is valid and means no gateway. At most 64 characters of a refused text reach the log,
  // which bounds the length of the entry.
  if (Value.empty() || IsValidIPAddress(Value))
    FDefaultGateway = Value;
  else
    Log(lsError, "The default gateway must be an IP address; \"" + Value.substr(0, 64) + "\" was not taken.");
}

// The colon is among the refused characters, so a name with a port such as "server:8080" is turned
// down, and so is every IPv6 address.
void TRouterLANSettings::SetTestDownloadServer(const std::string& Value)
{
  // It becomes the host of a URL: a name or an address, nothing that could
  // bring a port, a path or a second address along. Empty: no server.
  if (Value.empty() || (IsValidHostOrIP(Value) && Value.find_first_of(":/@?#[] ") == std::string::npos))
    FTestDownloadServer = Value;
  else
    Log(lsError, "The test download server must be a host name or an IPv4 address; \"" + Value.substr(0, 64) +
                     "\" was not taken.");
}

void TRouterLANSettings::SetSwitch(std::atomic<bool>& Field, bool Value)
{
  // The exchange stores the value and returns the old one in a single step. If two threads set the
  // same new value at once, only one of them sees a difference and announces it.
  if (Field.exchange(Value, std::memory_order_relaxed) != Value)
    Changed(false);
}

// Runs the full apply sequence when set to true and does nothing for false. The steps build on
// each other, so keep their order when adding one.
void TRouterLANSettings::SetApplySettings(bool Value)
{
  if (!Value)
    return;
  if (FLinks.StopRoutingDaemons)
    FLinks.StopRoutingDaemons();
  // The result is ignored on purpose of the call: unlike Loaded, an explicit apply restarts the
  // interface even when the file is unchanged.
  WriteNetworkConf();
  Log(lsInformational, "[LAN] Restarting LAN interface");
  RunSystemCommand("/etc/init.d/rc.lan restart");
  PauseProcess(2000);
  Log(lsInformational, "[LAN] LAN interface restarted");
  Log(lsInformational, "[LAN] Updating LAN routes");
  // Routes must follow both steps above. WriteNetworkConf clears the resolver's eth0 routes and
  // VLAN interfaces, and the kernel drops routes through a device that goes down, so routes added
  // earlier would be lost.
  ApplyIPv4Routes();
  ApplyIPv6Routes();
  // The main, alias and route records were only queued so far. Flushing after the route steps
  // sends them as one batch.
  FLANListClient->FlushBatch();
  // Without a host name the address text stands in, and that is empty under zeroconf.
  if (FLinks.UpdateCertificateHostName)
    FLinks.UpdateCertificateHostName(FHostname.empty() ? GetIPAddress() : FHostname);
  WriteIPv4Filter();
  WriteIPv6Filter();
  if (FLinks.RequestLANReopen)
    FLinks.RequestLANReopen();
  SendGratuitousARPs();
  ScheduleGratuitousARPRepeat();
  if (FLinks.RequestDaemonReapply)
    FLinks.RequestDaemonReapply();
  NotifyInterfaceUp();
  Changed(false);
}

void TRouterLANSettings::Loaded()
{
  TConfigurableObject::Loaded();
  // WriteNetworkConf fills the resolvers and queues the records whatever it returns. Its result
  // only decides about the restart, so a start with an unchanged file leaves the interface up.
  if (WriteNetworkConf())
  {
    Log(lsInformational, "[LAN] Restarting interface");
    RunSystemCommand("/etc/init.d/rc.lan restart");
    PauseProcess(500);
  }
  // Routes and filters are applied on every load, because an unchanged file says nothing about
  // what the kernel currently holds.
  ApplyIPv4Routes();
  ApplyIPv6Routes();
  WriteIPv4Filter();
  WriteIPv6Filter();
  FLANListClient->FlushBatch();
  if (FLinks.UpdateCertificateHostName)
    FLinks.UpdateCertificateHostName(FHostname.empty() ? GetIPAddress() : FHostname);
  SendGratuitousARPs();
  ScheduleGratuitousARPRepeat();
  Changed(false);
  NotifyInterfaceUp();
}

// ---- interface state

uint8_t TRouterLANSettings::ComputeInterfaceFlags() const
{
  // Packs the five switches into the byte that goes out with each interface notification. The
  // switches are read one after the other, so a change made meanwhile may or may not be included.
  uint8_t Flags = 0;
  if (GetZeroconf())
    Flags |= lfZeroconf;
  if (GetAllowRouteBack())
    Flags |= lfAllowRouteBack;
  if (GetRouteFilter())
    Flags |= lfRouteFilter;
  if (GetAllVLANsMayTalkToSeg0Tunnels())
    Flags |= lfAllVLANsMayTalkToSeg0Tunnels;
  if (GetLogRouteBackDrops())
    Flags |= lfLogRouteBackDrops;
  return Flags;
}

void TRouterLANSettings::NotifyInterfaceUp()
{
  if (FInterfaceClient)
    FInterfaceClient->NotifyInterfaceUp(FLinks.LANTargetId, LANAttribute, ComputeInterfaceFlags());
}

void TRouterLANSettings::RepublishInterfaceFlags()
{
  if (!FInterfaceClient)
    return;
  // Sends a down and then an up, both with the current flags. FLinkState is not touched, since the
  // link itself has not changed.
  FInterfaceClient->NotifyInterfaceDown(FLinks.LANTargetId, LANAttribute, ComputeInterfaceFlags());
  NotifyInterfaceUp();
}

void TRouterLANSettings::SetLinkState(bool Up)
{
  // The state is stored before the client is tested, so it stays correct when no notifications are
  // configured.
  FLinkState = Up ? InterfaceStateUp : InterfaceStateDown;
  if (!FInterfaceClient)
    return;
  if (Up)
    FInterfaceClient->NotifyInterfaceUp(FLinks.LANTargetId, LANAttribute, ComputeInterfaceFlags());
  else
    FInterfaceClient->NotifyInterfaceDown(FLinks.LANTargetId, LANAttribute, ComputeInterfaceFlags());
}

// ---- gratuitous ARP

void TRouterLANSettings::SendGratuitousARPs()
{
  // A prefix length of 0 means no main address is set. The method then ends before the aliases as
  // well, so none of them is announced.
  if (FAddress.PrefixLength == 0)
    return;
  Log(lsInformational, "[LAN] Sending gratuitous ARP announcing " + AddressToStr(FAddress.Address));
  if (FLinks.Resolvers)
    FLinks.Resolvers->SendARPRequest("eth0", IPv4Value(FAddress.Address));
  for (TRouterLANAlias* Alias : TItemWalk(*FLANAliases))
  {
    const TCIDR& A = Alias->Address();
    // Skips aliases without an address and IPv6 aliases, since ARP exists for IPv4 only.
    if (A.CIDRString() == "0.0.0.0/0" || !IsIPv4Address(A.Address) || A.PrefixLength == 0)
      continue;
    const std::string Text = AddressToStr(A.Address);
    const int32_t Id = Alias->GetVLANIdValue();
    // Id 0 is untagged, so the request goes out on eth0 itself. Tagged aliases use the device
    // named after their VLAN.
    if (Id < 1)
    {
      Log(lsInformational, "[LAN] Sending gratuitous ARP announcing " + Text + " alias");
      if (FLinks.Resolvers)
        FLinks.Resolvers->SendARPRequest("eth0", IPv4Value(A.Address));
      continue;
    }
    // Without the VLAN's device (a kernel without 802.1Q devices) the resolver
    // sends tagged on eth0; where not even that can leave, say so rather than
    // claim an announcement.
    const std::string Device = LANInterfaceName(Id);
    if (FLinks.Resolvers && !FLinks.Resolvers->SendARPRequest(Device, IPv4Value(A.Address)))
      Log(lsInformational, "[LAN] No gratuitous ARP announcing " + Text + " alias in VLAN " +
                               std::to_string(Id) + ": no ARP handle on " + Device);
    else
      Log(lsInformational,
          "[LAN] Sending gratuitous ARP announcing " + Text + " alias in VLAN " + std::to_string(Id));
  }
}

void TRouterLANSettings::ScheduleGratuitousARPRepeat()
{
  // Both callers have just sent a first round, and this adds a delayed one. The task keeps a
  // pointer to this object, which is why the destructor removes it.
  if (FTasklets)
    FTasklets->AddTask(TaskletMethod<&TRouterLANSettings::SendGratuitousARPs>(this), GratuitousARPRepeatDelay,
                       0, 1000);
}

// ---- records

void TRouterLANSettings::PublishRecord(const TLANRecord& Record, uint32_t& RecordId)
{
  // Fills a fresh item and queues it, either as a new record or in place of the one in RecordId.
  // Nothing is sent until the caller flushes the batch.
  int32_t NewId = 0;
  void* Item = FLANListClient->NewItem(NewId);
  // Without a free item the method leaves RecordId alone, so the earlier record stays known and
  // can still be replaced or withdrawn.
  if (!Item)
    return;
  // The record is copied as raw bytes, so TLANRecord must stay free of pointers and owning members
  // and must fit the item size of the shared list.
  std::memcpy(Item, &Record, sizeof Record);
  // Id 0 means nothing has been published yet. Replacing the old record keeps a second, outdated
  // one from staying on the list.
  if (RecordId != 0)
    FLANListClient->QueueReplaceItem(int32_t(RecordId), NewId);
  else
    FLANListClient->QueuePublishItem(NewId);
  RecordId = uint32_t(NewId);
}

void TRouterLANSettings::PublishMainRecord()
{
  // Starting from zero matters because the two branches fill different fields, and those left out
  // must read as zero.
  TLANRecord Record{};
  if (GetZeroconf())
  {
    Record.Kind = lrZeroconfAddress;
    // Under zeroconf the address comes from the interface and not from the settings. If eth0 has
    // no IPv4 address that parses, the record goes out with a zero address.
    TIPv4orV6Address Current{};
    if (StrToAddress(GetInterfaceIPv4Str("eth0"), Current))
      Record.Address = Current;
  }
  else
  {
    Record.Kind = lrMainAddress;
    FillAddressFields(Record, FAddress);
    TIPv4orV6Address Gateway{};
    if (!FDefaultGateway.empty() && StrToAddress(FDefaultGateway, Gateway) && IsIPv4Address(Gateway))
      Record.Gateway = Gateway;
    Record.NetworkAddress = FAddress.Address == FAddress.Network;
    Record.DynamicRouting = !Record.NetworkAddress && FDynamicRouting;
  }
  PublishRecord(Record, FMainRecordId);
}

void TRouterLANSettings::PublishAlias(TRouterLANAlias& Alias)
{
  // Exceptions are logged and end here, so one failing alias does not stop WriteNetworkConf from
  // handling the rest.
  try
  {
    const int32_t Id = Alias.GetVLANIdValue();
    const std::string& Gateway = Alias.GetDefaultGateway();
    // A gateway counts for tagged aliases only. A bad one there holds back the whole record, while
    // on an untagged alias it is not looked at.
    if (Id > 0 && !Gateway.empty() && !IsValidIPAddress(Gateway))
      return;
    TLANRecord Record{};
    const TCIDR& A = Alias.Address();
    Record.Kind = IsIPv4Address(A.Address) ? lrIPv4Alias : lrIPv6Alias;
    FillAddressFields(Record, A);
    // The cast loses nothing, as the VLAN reference handler stores no id above 4095.
    Record.VLANId = uint16_t(Id);
    // The test is limited to IPv4, so an IPv6 alias whose host bits are all zero can still take
    // part in dynamic routing.
    Record.NetworkAddress = Record.Kind == lrIPv4Alias && A.Address == A.Network;
    Record.DynamicRouting = !Record.NetworkAddress && Alias.GetDynamicRouting();
    if (Id > 0 && !Gateway.empty())
      StrToAddress(Gateway, Record.Gateway);
    PublishRecord(Record, Alias.RecordId);
  }
  catch (const std::exception& E)
  {
    LogInternalException("CABF46FB987ACF", E);
  }
}

void TRouterLANSettings::PublishRoute(TRouterLANRoute& Route)
{
  try
  {
    TLANRecord Record{};
    const TCIDR& N = Route.Network();
    Record.Kind = N.IsIPv6 ? lrIPv6Route : lrIPv4Route;
    // A route has a network but no address of its own, so Address and LastAddress stay zero.
    Record.Network = N.Network;
    Record.Mask = N.Mask;
    // ApplyRoutes has already checked the gateway before it calls this method.
    StrToAddress(Route.GetGateway(), Record.Gateway);
    Record.VLANId = uint16_t(Route.GetVLANIdValue());
    Record.DynamicRouting = Route.GetAnnounceViaDynamicRouting();
    PublishRecord(Record, Route.RecordId);
  }
  catch (const std::exception& E)
  {
    LogInternalException("FBC96213075F75FB", E);
  }
}

// ---- the LAN file

bool TRouterLANSettings::WriteNetworkConf()
{
  // Does three jobs in one pass over the aliases: it rebuilds the resolver's routes and
  // interfaces, queues the main and alias records, and composes the file text. The result is true
  // when that text differs from the file on disk.
  TLANResolvers* R = FLinks.Resolvers;
  if (R)
  {
    R->ClearInterfaceRoutes("eth0");
    // No list is kept of the VLANs used last time, so all ids from 1 to 4094 are cleared.
    // Otherwise the interface of a VLAN whose last alias is gone would remain.
    for (int32_t Id = 1; Id <= LastVLANId; ++Id)
      R->RemoveRouteInterface(LANInterfaceName(Id));
    R->MarkV6RoutesChanged();
  }
  std::vector<std::string> Lines;
  std::vector<TCIDR> Networks;
  bool V6Registered = false;
  // Zeroconf writes no address and adds no main route or network. The aliases below are still
  // handled in the usual way.
  if (GetZeroconf())
  {
    Lines = {Quoted("OPT_IP", "zeroconf"), Quoted("OPT_NETMASK", ""), Quoted("OPT_GATEWAY", ""),
             Quoted("OPT_DHCPD", "no")};
  }
  else
  {
    if (R)
    {
      // The last argument is the gateway, and 0 marks a network reached directly. The default
      // route below is the reverse: network and mask 0 with a gateway.
      R->AddRoute("eth0", IPv4Value(FAddress.Address), IPv4Value(FAddress.Mask), 0);
      TIPv4orV6Address Gateway{};
      std::string Trimmed = FDefaultGateway;
      // For a text of spaces alone, find_first_not_of gives npos and everything is erased, so no
      // default route is added.
      Trimmed.erase(0, Trimmed.find_first_not_of(' '));
      Trimmed.erase(Trimmed.find_last_not_of(' ') + 1);
      if (!Trimmed.empty() && StrToAddress(Trimmed, Gateway) && !IsZeroAddress(Gateway))
        R->AddRoute("eth0", 0, 0, IPv4Value(Gateway));
    }
    Networks.push_back(FAddress);
    Lines = {Quoted("OPT_IP", AddressToStr(FAddress.Address)),
             Quoted("OPT_NETMASK", AddressToStr(FAddress.Mask)), Quoted("OPT_GATEWAY", FDefaultGateway)};
  }
  PublishMainRecord();
  Lines.push_back(Quoted("OPT_SSHD", "yes"));
  Lines.push_back(Quoted("OPT_PROFTPD", "yes"));

  // Counts only aliases that have an address, so the numbers in the file have no gaps. With three
  // aliases of which the second is empty, the third is written as OPT_IP_2.
  int32_t N = 1;
  for (TRouterLANAlias* Alias : TItemWalk(*FLANAliases))
  {
    if (!Alias->HasAddress())
      continue;
    PublishAlias(*Alias);
    const TCIDR& A = Alias->Address();
    Networks.push_back(A);
    const int32_t Id = Alias->GetVLANIdValue();
    const bool IPv4 = IsIPv4Address(A.Address);
    TIPv4orV6Address Gateway{};
    if (R && Id == 0 && IPv4)
      R->AddRoute("eth0", IPv4Value(A.Address), IPv4Value(A.Mask), 0);
    else if (R && Id == 0 && TryStrToIPv6(Alias->GetNetmask(), Gateway))
    {
      // eth0 is registered for IPv6 once, with the address and default gateway of the first
      // untagged IPv6 alias. Later ones add just their own prefix, so the order of the aliases
      // decides which gateway is used.
      if (!V6Registered)
      {
        TMACAddress MAC{};
        GetInterfaceMAC(MAC, "eth0");
        R->AddV6Interface(0, A.Address, MAC);
        if (TryStrToIPv6(Alias->GetDefaultGateway(), Gateway))
          R->AddV6Route(0, TIPv4orV6Address{}, TIPv4orV6Address{}, Gateway, false);
        V6Registered = true;
      }
      R->AddV6Route(0, A.Address, A.Mask, TIPv4orV6Address{}, Alias->GetAnnouncePrefix());
    }
    else if (R && Id > 0)
    {
      const std::string I = LANInterfaceName(Id);
      // ARP is IPv4's: an IPv6 alias leaves the VLAN's ARP interface as it is.
      if (IPv4)
      {
        // Removing the entry first means that, with several IPv4 aliases in one VLAN, the ARP
        // interface ends up with the address of the last one.
        R->RemoveARPInterface(I);
        R->AddARPInterface(I, IPv4Value(A.Address));
      }
      // The loop at the start removed this interface, so it has to be registered again before
      // routes are added to it.
      R->AddRouteInterface(I);
      const std::string& GatewayText = Alias->GetDefaultGateway();
      if (IPv4)
      {
        R->AddRoute(I, IPv4Value(A.Address), IPv4Value(A.Mask), 0);
        // The default route of a VLAN needs a gateway of the same family: an IPv4 alias with an
        // IPv6 gateway gets its network route but no default route.
        if (!GatewayText.empty() && StrToAddress(GatewayText, Gateway) && IsIPv4Address(Gateway))
          R->AddRoute(I, 0, 0, IPv4Value(Gateway));
      }
      else
      {
        TMACAddress MAC{};
        GetInterfaceMAC(MAC, I);
        R->AddV6Interface(uint16_t(Id), A.Address, MAC);
        if (!GatewayText.empty() && TryStrToIPv6(GatewayText, Gateway))
          R->AddV6Route(uint16_t(Id), TIPv4orV6Address{}, TIPv4orV6Address{}, Gateway,
                        Alias->GetAnnouncePrefix());
      }
    }
    const std::string Number = std::to_string(N);
    Lines.push_back(Quoted("OPT_IP_" + Number, AddressToStr(A.Address)));
    // Aliases are written with a prefix length, whereas the main address has a netmask text. The
    // VLAN line appears for tagged aliases only: alias 2 in VLAN 20 gives OPT_VLAN_ID_2="20".
    Lines.push_back(Quoted("OPT_PREFIX_" + Number, std::to_string(A.PrefixLength)));
    if (Id > 0)
      Lines.push_back(Quoted("OPT_VLAN_ID_" + Number, std::to_string(Id)));
    ++N;
  }
  // The list is collected in a local vector and handed over once it is complete, after the last
  // alias.
  FPublishedNetworks->Publish(Networks);
  if (R)
    R->MarkV6Changed();

  const std::string Text = JoinLines(Lines);
  // If the file cannot be read, Old stays empty. Text always holds at least the two fixed service
  // lines, so the comparison then reports a change.
  std::string Old;
  try
  {
    Old = ReadWholeFile(FPaths.NetworkConf);
  }
  catch (const std::exception&)
  {
    Log(lsInformational, "[LAN] No LAN configuration existing");
  }
  if (Old == Text)
  {
    Log(lsInformational, "[LAN] LAN configuration hasn't changed, no configuration file generated");
    return false;
  }
  Log(lsInformational, "[LAN] LAN configuration has changed, new configuration file generated");
  // The .bak file receives the same new text and not the previous one. Each file is written
  // through its own .tmp name, and a failure on the first does not keep the second from being
  // tried.
  for (const std::string& Path : {FPaths.NetworkConf, FPaths.NetworkConf + ".bak"})
  {
    std::string Error;
    if (!WriteFileAtomically(Path, Path + ".tmp", Text, Error))
      LogFmt(lsError, "[LAN] Could not write ", Path, ": ", Error);
  }
  return true;
}

// ---- packet filter

std::vector<std::string> TRouterLANSettings::IPv4FilterRules() const
{
  std::vector<std::string> Rules;
  // An interface contributes five rules here: three accepts and two drops. With eth0 and two
  // tagged aliases that makes 15.
  AddInterfaceRules(Rules, "eth0", false, true);
  // An alias needs only a VLAN id to count, not an address. Two aliases in one VLAN repeat its
  // rules, and ApplyFilterBatch later deletes as many copies as it added.
  for (TRouterLANAlias* Alias : TItemWalk(*FLANAliases))
    if (Alias->GetVLANIdValue() > 0)
      AddInterfaceRules(Rules, LANInterfaceName(Alias->GetVLANIdValue()), false, true);
  return Rules;
}

std::vector<std::string> TRouterLANSettings::IPv6FilterRules() const
{
  std::vector<std::string> Rules;
  AddInterfaceRules(Rules, "eth0", false, true);
  for (TRouterLANAlias* Alias : TItemWalk(*FLANAliases))
    if (Alias->GetVLANIdValue() > 0)
      AddInterfaceRules(Rules, LANInterfaceName(Alias->GetVLANIdValue()), true, true);
  return Rules;
}

std::vector<std::string> TRouterLANSettings::IPv6NATRules() const
{
  std::vector<std::string> Rules;
  // Packets that arrive from tun0 for an IPv6 alias are redirected to the router itself. Tagged
  // and untagged aliases are treated alike, and those without an address are left out.
  for (TRouterLANAlias* Alias : TItemWalk(*FLANAliases))
    if (Alias->HasAddress() && !IsIPv4Address(Alias->Address().Address))
      Rules.push_back("PREROUTING -i tun0 -d " + AddressToStr(Alias->Address().Address) + " -j REDIRECT");
  return Rules;
}

std::string TRouterLANSettings::StatePath(const std::string& Name) const
{
  return WithTrailingSlash(FPaths.StateDirectory) + Name;
}

void TRouterLANSettings::ReadStateOnce()
{
  // Filters and routes both call this before they compare anything. Without it, rules left by an
  // earlier run in the same boot would be added a second time and not replaced.
  if (FStateRead)
    return;
  // Set before reading, so a missing or outdated state is not tried again. From here on the lists
  // in memory are what counts.
  FStateRead = true;
  // Rules and routes do not outlive a reboot: a state of an earlier boot
  // describes nothing that is in place.
  const std::vector<std::string> Boot = ReadState("boot-id");
  // A missing boot-id file is treated like one from another boot, and the lists stay empty. An
  // empty BootId in the paths turns the check off.
  if (!FPaths.BootId.empty() && (Boot.empty() || Boot.front() != FPaths.BootId))
    return;
  for (int I = 0; I < 3; ++I)
    FInstalledRules[I] = ReadState(RuleStateNames[I]);
  for (int I = 0; I < 2; ++I)
    FInstalledRoutes[I] = ReadState(RouteStateNames[I]);
}

std::vector<std::string> TRouterLANSettings::ReadState(const std::string& Name) const
{
  // A file that cannot be read counts as an empty list, meaning nothing is installed. That is the
  // normal case on a first start.
  try
  {
    return SplitLines(ReadWholeFile(StatePath(Name)));
  }
  catch (const std::exception&)
  {
    return {};
  }
}

void TRouterLANSettings::WriteState(const std::string& Name, const std::vector<std::string>& Lines) const
{
  const std::string Directory = WithTrailingSlash(FPaths.StateDirectory);
  struct stat Info
  {
  };
  // Creates the directory for root's use alone, or sets an existing one back to mode 0700. If
  // something other than a directory has the name, nothing is written.
  if (lstat(Directory.c_str(), &Info) != 0)
    mkdir(Directory.c_str(), 0700);
  else if (!S_ISDIR(Info.st_mode))
  {
    LogFmt(lsError, "[LAN] ", Directory, " is no directory; the LAN state is not kept");
    return;
  }
  else
    chmod(Directory.c_str(), 0700);
  std::string Error;
  // The boot id goes in ahead of the first state file, so that a later start can tell which boot
  // the lists belong to. If the write fails, the flag stays false and the next call tries again.
  if (!FBootIdWritten && !FPaths.BootId.empty())
  {
    FBootIdWritten =
        ReadState("boot-id") == std::vector<std::string>{FPaths.BootId} ||
        WriteFileAtomically(StatePath("boot-id"), StatePath("boot-id.tmp"), FPaths.BootId + "\n", Error);
  }
  const std::string Path = StatePath(Name);
  if (!WriteFileAtomically(Path, Path + ".tmp", JoinLines(Lines), Error))
    LogFmt(lsError, "[LAN] Could not write ", Path, ": ", Error);
}

bool TRouterLANSettings::ApplyFilterBatch(const std::string& Tool, const std::string& Name,
                                          std::vector<std::string>& Installed,
                                          const std::vector<std::string>& Rules,
                                          std::vector<std::string>* InstalledNAT,
                                          const std::vector<std::string>& NATRules)
{
  // IPv4 passes no NAT list, and a null pointer counts as unchanged.
  const bool NATUnchanged = !InstalledNAT || *InstalledNAT == NATRules;
  if (Installed == Rules && NATUnchanged)
    return true;
  // Old rules are deleted and new ones added before a single COMMIT, which applies the table in
  // one step. With A and B installed and B and C wanted, the batch reads -D A, -D B, -A B, -A C.
  std::vector<std::string> Batch = {"*filter"};
  for (const std::string& Rule : Installed)
    Batch.push_back("-D " + Rule);
  for (const std::string& Rule : Rules)
    Batch.push_back("-A " + Rule);
  Batch.push_back("COMMIT");
  // The nat section is left out when there is neither an old nor a new NAT rule, so that table is
  // touched only when needed.
  if (InstalledNAT && (!InstalledNAT->empty() || !NATRules.empty()))
  {
    Batch.push_back("*nat");
    for (const std::string& Rule : *InstalledNAT)
      Batch.push_back("-D " + Rule);
    for (const std::string& Rule : NATRules)
      Batch.push_back("-A " + Rule);
    Batch.push_back("COMMIT");
  }
  // The batch file is root's alone; iptables-restore reads it by name.
  WriteState(Name, Batch);
  // The -n option keeps the rules that are already in the tables. Without it the restore would
  // flush everything, including rules that other parts of the system have added.
  bool Ok = RunProgramOk({Tool, "-c", "-n", StatePath(Name)});
  // With no installed rules the batch held no filter deletions that could have failed, so the
  // second attempt is made only when there were some.
  if (!Ok && !Installed.empty())
  {
    // Rules removed behind our back make the deletions fail and with them
    // the whole batch: the additions alone still protect the LAN port.
    std::vector<std::string> Additions = {"*filter"};
    for (const std::string& Rule : Rules)
      Additions.push_back("-A " + Rule);
    Additions.push_back("COMMIT");
    if (InstalledNAT && !NATRules.empty())
    {
      Additions.push_back("*nat");
      for (const std::string& Rule : NATRules)
        Additions.push_back("-A " + Rule);
      Additions.push_back("COMMIT");
    }
    WriteState(Name, Additions);
    Ok = RunProgramOk({Tool, "-c", "-n", StatePath(Name)});
  }
  Installed = Rules;
  if (InstalledNAT)
    *InstalledNAT = NATRules;
  return Ok;
}

void TRouterLANSettings::WriteIPv4Filter()
{
  ReadStateOnce();
  // ApplyFilterBatch overwrites the installed list, so a copy is needed to tell afterwards whether
  // the state file has to be written.
  const auto Before = FInstalledRules[rsIPv4Filter];
  ApplyFilterBatch(IPv4Restore, "iptables-batch", FInstalledRules[rsIPv4Filter], IPv4FilterRules(), nullptr,
                   {});
  if (Before != FInstalledRules[rsIPv4Filter])
    WriteState(RuleStateNames[rsIPv4Filter], FInstalledRules[rsIPv4Filter]);
}

void TRouterLANSettings::WriteIPv6Filter()
{
  ReadStateOnce();
  const auto Before = FInstalledRules[rsIPv6Filter];
  // Filter and NAT rules go to the kernel in one batch but are kept in two state files, each
  // written only when its own list has changed.
  const auto BeforeNAT = FInstalledRules[rsIPv6NAT];
  ApplyFilterBatch(IPv6Restore, "ip6tables-batch", FInstalledRules[rsIPv6Filter], IPv6FilterRules(),
                   &FInstalledRules[rsIPv6NAT], IPv6NATRules());
  if (Before != FInstalledRules[rsIPv6Filter])
    WriteState(RuleStateNames[rsIPv6Filter], FInstalledRules[rsIPv6Filter]);
  if (BeforeNAT != FInstalledRules[rsIPv6NAT])
    WriteState(RuleStateNames[rsIPv6NAT], FInstalledRules[rsIPv6NAT]);
}

// ---- routes

void TRouterLANSettings::ApplyRoutes(bool IPv6)
{
  // Replaces all additional routes of one address family: it deletes those on the installed list,
  // then adds the configured ones and rebuilds the list along the way.
  ReadStateOnce();
  std::vector<std::string>& Installed = FInstalledRoutes[IPv6 ? 1 : 0];
  const std::vector<std::string> Before = Installed;
  // The deletion uses the saved text and not the current settings, so a route whose gateway or
  // VLAN has since been edited is still removed.
  for (const std::string& Text : Installed)
    RunIpArgv(RouteArguments("del", Text), true);
  Installed.clear();
  for (TRouterLANRoute* Route : TItemWalk(*FAdditionalLANRoutes))
  {
    const TCIDR& N = Route->Network();
    const std::string& Gateway = Route->GetGateway();
    TIPv4orV6Address GatewayAddress{};
    // Routes of the other family are left to the second call, and entries that lack a network or
    // gateway are passed over without a message.
    if (N.IsIPv6 != IPv6 || Gateway.empty() || Route->GetNetwork().empty())
      continue;
    if (IPv6 ? !TryStrToIPv6(Gateway, GatewayAddress) : !IsValidIPAddress(Gateway))
      continue;
    // Done before the check for duplicates, so each route item has its own record even when two of
    // them describe the same kernel route.
    PublishRoute(*Route);
    const int32_t Id = Route->GetVLANIdValue();
    const std::string Device = Id > 0 ? LANInterfaceName(Id) : "eth0";
    const std::string Text = Route->GetNetwork() + " via " + Gateway + " dev " + Device;
    // Two items with equal network, gateway and device give the same text. Adding it once avoids a
    // failing second add and keeps a second deletion out of the next run.
    if (std::find(Installed.begin(), Installed.end(), Text) == Installed.end())
    {
      RunIpArgv(RouteArguments("add", Text));
      Installed.push_back(Text);
    }
    // Without resolvers the kernel routes and records above are all there is to do.
    if (!FLinks.Resolvers)
      continue;
    if (IPv6)
      FLinks.Resolvers->AddV6Route(uint16_t(Id), N.Network, N.Mask, GatewayAddress, false);
    else
    {
      uint32_t GatewayValue = 0;
      StrToIPv4(Gateway, GatewayValue);
      FLinks.Resolvers->AddRoute(Device, IPv4Value(N.Network), IPv4Value(N.Mask), GatewayValue);
    }
  }
  // Deleting and adding the same routes in the same order leaves equal lists and no write. A
  // changed order alone does rewrite the file.
  if (Before != Installed)
    WriteState(RouteStateNames[IPv6 ? 1 : 0], Installed);
  Changed(false);
}

void TRouterLANSettings::ApplyIPv4Routes()
{
  ApplyRoutes(false);
}

void TRouterLANSettings::ApplyIPv6Routes()
{
  ApplyRoutes(true);
}

} // namespace corvalin
