/*
 * Configures the WAN port and its additional addresses by running external start and stop scripts.
 * The setters only store values; Apply() turns them into a running port by stopping the aliases of
 * the previous run, then either taking the port down when address or netmask is missing, or
 * starting the port, its aliases and finally an ARP announcement. The names in FStartedAliases
 * link one run to the next and also reveal duplicates within a run. StartPort() applies first and
 * then has the link control thread report speed changes until the destructor withdraws that.
 */
#include "appliance/hubwaninterface.h"

#include "appliance/lanresolvers.h"
#include "appliance/linkcontrol.h"
#include "appliance/processactions.h"
#include "appliance/routerlanaliases.h"
#include "config/configtoollist.h"
#include "config/configtypes.h"
#include "config/itemwalk.h"
#include "foundation/inputvalidation.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/systemcommands.h"
#include "foundation/vlaninterfacename.h"

namespace corvalin
{

namespace
{

constexpr const char* PortMTU = "1500";
// IEEE 802.1Q reserves 4095, so 4094 is the highest usable tag; 0 stands for untagged here.
constexpr int32_t LastVLANId = 4094;
constexpr uint8_t StateStarted = 2;

// The script's arguments: interface, address, netmask, MTU and the gateway
// when there is one. Every value was validated as an address before.
std::vector<std::string> StartArguments(const std::string& Interface, const std::string& Address,
                                        const std::string& Netmask, const std::string& Gateway)
{
  // The arguments are positional, so the optional gateway has to come last: without one the script
  // gets four arguments after its own name, with one it gets five.
  std::vector<std::string> Argv = {TRouterWANInterface::StartScript, Interface, Address, Netmask, PortMTU};
  if (!Gateway.empty())
    Argv.push_back(Gateway);
  return Argv;
}

// Joins the arguments with single spaces for the log only; programs are run from the vector
// itself, so nothing depends on this text being split again.
std::string CommandText(const std::vector<std::string>& Argv)
{
  std::string Text;
  for (const std::string& Argument : Argv)
    Text += (Text.empty() ? "" : " ") + Argument;
  return Text;
}

} // namespace

// ---- TRouterWANAlias

const TPropertyTable& TRouterWANAlias::ClassProperties()
{
  using C = TRouterWANAlias;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollectionItem>("TRouterWANAlias")
          .Add("Name", &C::GetName, &C::SetName,
               Shown("Name", "A name for this alias; the IP address will do.").Limits(0, 64))
          .Add<TCIDRString>("IPAddress", &C::GetIPAddress, &C::SetIPAddress,
                            Shown("IP Address", "").Limits(0, 40))
          .Add<TIPv4NetmaskString>("Netmask", &C::GetNetmask, &C::SetNetmask,
                                   Shown("Netmask", "").NotStored().Limits(0, 40))
          .Add("VLANId", &C::GetVLANId, &C::SetVLANId,
               Shown("VLAN ID", "The IEEE 802.1q VLAN tag; none means untagged.").Limits(0, LastVLANId))
          .Add<TIPv4orV6String>("DefaultGateway", &C::GetDefaultGateway, &C::SetDefaultGateway,
                                Shown("Default Gateway (VLANs only)", "").Limits(0, 40))
          .Build();
  return Table;
}

TRouterWANAlias::TRouterWANAlias(TConfigurableCollection& Collection) : TAddressAlias(Collection)
{
  HTMLTools().AddTool("arptable", "Ethernet ARP table tool", "", true, false);
  AJAXTools().AddTool("arptable", "Ethernet ARP table tool", "", true, false);
  AJAXTools().AddTool("objectbackup", "Backup", "", true, false);
  AJAXTools().AddTool("objectrestore", "Restore", "", true, false);
  SetStoredInFile(true);
}

void TRouterWANAlias::SetVLANId(int32_t Value)
{
  StoreValid(FVLANId, Value, InRange(0, LastVLANId));
}

const TPropertyTable& TRouterWANAliasList::ClassProperties()
{
  return AliasListProperties<TRouterWANAliasList>("TRouterWANAliasList");
}

TRouterWANAliasList::TRouterWANAliasList() : TSettingsListOf<TRouterWANAlias>(ltBackupAndSpreadsheet)
{
  SetObjectName("WANAliases");
  SetVisibleName("WAN IP Aliases");
  SetDescription(
      "WAN IP Aliases are used to allow the WAN interface to reside in multiple local IP networks. "
      "This is useful if you wish to run multiple networks connected to the WAN port connected by a "
      "switch, without using another router.");
  SetStoredInFile(true);
  for (const char* Column : {"Name", "IPAddress", "Netmask", "VLANID"})
    ItemColumns().Add(Column);
}

TConfigurableCollectionItem* TRouterWANAliasList::AddNewItem(const std::string& Name, bool LogErrors)
{
  return AddAliasItem(*this, Name, LogErrors, MaxAliases);
}

// ---- TRouterWANInterface

const TPropertyTable& TRouterWANInterface::ClassProperties()
{
  using C = TRouterWANInterface;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TRouterWANInterface")
          .Add<TIPv4orV6String>(
              "IPAddress", &C::GetIPAddress, &C::SetIPAddress,
              Shown("WAN IP Address",
                    "The address nodes connect their tunnels to. It may lie in the LAN subnet.")
                  .Limits(0, 40))
          .Add<TIPv4NetmaskString>("Netmask", &C::GetNetmask, &C::SetNetmask,
                                   Shown("WAN Netmask", "").Limits(0, 40))
          .Add("DefaultGateway", &C::GetDefaultGateway, &C::SetDefaultGateway,
               Shown("Default Gateway IP", "The next uplink hop.").Limits(0, 40))
          .Add("ApplySettings", &C::GetApplySettings, &C::SetApplySettings,
               Shown("Apply WAN settings and restart WAN interface", "").NotStored())
          // Reached by its path; not listed with the port's settings.
          .Add("TrafficCounter", &C::GetTrafficCounter, Hidden)
          .Add("LinkSpeed", &C::GetLinkSpeed, Shown("Expected Internet link capacity", ""))
          .Add("WANAliases", &C::GetWANAliases, Shown("Additional WAN IPs (aliases)", ""))
          .Build();
  return Table;
}

// Either pointer may be null: without resolvers no ARP announcement is sent, and without link
// control the port's speed is not watched.
TRouterWANInterface::TRouterWANInterface(TLANResolvers* Resolvers, TLinkControlThread* LinkControl)
    : FResolvers(Resolvers), FLinkControl(LinkControl), FWANAliases(std::make_unique<TRouterWANAliasList>()),
      FLinkSpeed(std::make_unique<TInterfaceLinkSpeed>()),
      FTrafficCounter(std::make_unique<TRawInterfaceTrafficCounter>())
{
  FTrafficCounter->SetInterface(FInterfaceName, "WAN/VPN Interface");
  FTrafficCounter->SetOwner(this);
  SetObjectName("WANSettings");
  SetVisibleName("WAN settings");
  SetDescription(
      "Configures the WAN port that remote nodes use for their tunnels. Only encrypted VPN traffic "
      "flows through it.");
  SetStoredInFile(true);
  AddEthernetPortTools(HTMLTools());
  AddEthernetPortTools(AJAXTools());
}

void TRouterWANInterface::SetIPAddress(const std::string& Value)
{
  // Text that is neither empty nor an address leaves the old value in place. Empty is accepted on
  // purpose of Apply(), which takes the port down when the address is cleared.
  if (IsEmptyOrIPAddress(Value))
    FIPAddress = Value;
}

void TRouterWANInterface::SetNetmask(const std::string& Value)
{
  if (IsEmptyOrIPAddress(Value))
    FNetmask = Value;
}

void TRouterWANInterface::SetDefaultGateway(const std::string& Value)
{
  if (IsEmptyOrIPAddress(Value))
    FDefaultGateway = Value;
}

void TRouterWANInterface::SetApplySettings(bool Value)
{
  // Works as a command rather than a setting: true runs a full apply, false does nothing.
  if (Value)
    Apply();
}

void TRouterWANInterface::Apply()
{
  // Stops by the recorded names and not by the current alias list, because aliases may have been
  // removed, reordered or given another VLAN since they were started.
  for (const std::string& Name : FStartedAliases)
  {
    const std::vector<std::string> Stop = {StopScript, Name};
    RunProgram(Stop);
    Log(lsDebug, CommandText(Stop));
  }
  // Must be empty before the loop below, which treats a name found here as a duplicate and would
  // otherwise skip aliases that were running before.
  FStartedAliases.clear();

  // Both values are needed to start the port. The aliases are already stopped at this point and
  // stay down along with it.
  if (FIPAddress.empty() || FNetmask.empty())
  {
    RunProgramOk({StopScript, FInterfaceName});
    PauseProcess(100);
    // Brings the device back up without an IPv4 address after the stop script.
    RunIfconfigArgv({FInterfaceName, "0.0.0.0", "up"});
    FActive.store(false, std::memory_order_relaxed);
    FState.store(0, std::memory_order_relaxed);
    return;
  }

  // The port comes before its aliases, whose interface names are derived from it.
  RunProgram(StartArguments(FInterfaceName, FIPAddress, FNetmask, FDefaultGateway));
  int32_t Position = 0;
  for (TRouterWANAlias* Alias : TItemWalk(*FWANAliases))
  {
    // Counts tagged and skipped aliases too, so untagged names never collide: untagged, VLAN 20,
    // untagged gives suffix ":1", a VLAN interface name, then ":3".
    ++Position;
    const std::string Name = Alias->GetVLANId() <= 0 ? FInterfaceName + ":" + std::to_string(Position)
                                                     : VLANInterfaceName(FInterfaceName, Alias->GetVLANId());
    // Two aliases with the same VLAN ID build the same interface name. The first in list order
    // keeps it, and the later one is logged and left out.
    if (std::find(FStartedAliases.begin(), FStartedAliases.end(), Name) != FStartedAliases.end())
    {
      LogFmt(lsError, "A WAN alias using the duplicate VLAN Id ", Alias->GetVLANId(),
             " has been configured and is ignored");
      continue;
    }
    const std::vector<std::string> Start = StartArguments(Name, AddressToStr(Alias->Address().Address),
                                                          Alias->GetNetmask(), Alias->GetDefaultGateway());
    RunProgram(Start);
    Log(lsDebug, CommandText(Start));
    // Recorded without regard to the script's outcome, so the next Apply() also stops an alias
    // that came up only in part.
    FStartedAliases.push_back(Name);
  }
  // Set only after the scripts have run. Relaxed order publishes the flags alone, so a reader must
  // not infer from them that other fields are up to date.
  FActive.store(true, std::memory_order_relaxed);
  FState.store(StateStarted, std::memory_order_relaxed);
  // The announcement comes last, after a pause, because the address has to be on the interface
  // before neighbours are told about it.
  PauseProcess(500);
  SendGratuitousARP();
}

void TRouterWANInterface::StartPort()
{
  SetApplySettings(true);
  // The callback holds a bare pointer to FLinkSpeed, which this object owns, so it must be
  // withdrawn before the object's members are destroyed; the destructor body does that.
  if (FLinkControl)
    FLinkControl->WatchInterface(FInterfaceName, "[WAN] Port",
                                 [Speed = FLinkSpeed.get()](bool Up, uint32_t Mbit)
                                 { Speed->TakeLinkSpeed(Up, Mbit); });
  PauseProcess(500);
}

TRouterWANInterface::~TRouterWANInterface()
{
  // The link control thread outlives this port.
  if (FLinkControl)
    FLinkControl->DropFollowUp(FInterfaceName);
}

void TRouterWANInterface::SendGratuitousARP()
{
  uint32_t Address = 0;
  // Only a real IPv4 address can be announced: ARP does not exist for IPv6, so an IPv6 address
  // fails the conversion and ends here silently.
  if (FIPAddress.empty() || FIPAddress == "0.0.0.0" || !StrToIPv4(FIPAddress, Address))
    return;
  Log(lsInformational, "[WAN] Sending gratuitous ARP announcing " + FIPAddress);
  // Asking for the port's own address makes neighbours refresh a stale hardware address in their
  // ARP caches.
  if (FResolvers)
    FResolvers->SendARPRequest(FInterfaceName, Address);
}

} // namespace corvalin
