#include "dynamicrouting/routingdaemonsettings.h"

#include "config/itemwalk.h"
#include "dynamicrouting/dynamicroutingsettings.h"
#include "foundation/log.h"

namespace corvalin
{

namespace
{

constexpr const char* WriteErrorSite = "FBDAFF7678120F";

TPropertyDeclaration EnabledDeclaration(const std::string& Name)
{
  return Shown("Enabled", "Enables the " + Name +
                              " service. If this is disabled, the router will be unable to "
                              "handle the " +
                              Name + " routing protocol.");
}

TPropertyDeclaration DistributeDeclaration(const std::string& Name)
{
  return Shown(
      "Distribute local routes",
      "Defines if the service is allowed to announce configured local networks like WAN/VPN routing "
      "rules, LAN IPs and Additional LAN Routes via the " +
          Name + " service. If this is checked Corvalin sends " + Name +
          " routes based on the connection state of the interfaces. For VPN Tunnels the route will be  "
          "[i]Please check the static routes you want to distribute in WAN/VPN routing rules [/i]");
}

TPropertyDeclaration ApplyDeclaration(const std::string& Name)
{
  return Shown("Apply settings and restart " + Name + " service", "").NotStored();
}

std::string IntervalHelp(const char* Packet, int Default)
{
  return std::string("Here you can define the interval of \"") + Packet +
         "\" packets. The default value is " + std::to_string(Default) +
         ". [b]To establish neighborships, this value must be matched with potential OSPF neighbors.[/b]";
}

// The OSPF and OSPF for IPv6 tables differ only in their names.
template <typename C>
TPropertyTable OSPFTable(const char* ClassName, const std::string& Name)
{
  return TPropertyTableBuilder<C, TBaseDaemonObject>(ClassName)
      .Describe("Enabled", EnabledDeclaration(Name))
      .Describe("DistributeLocalNetworks", DistributeDeclaration(Name))
      .Describe("RedistributeBGP", Shown("Redistribute BGP routes",
                                         "Learned BGP routes will be distributed to " + Name + " neighbors."))
      .Describe("ApplySettings", ApplyDeclaration(Name))
      .Add("HelloInterval", &C::GetHelloInterval, &C::SetHelloInterval,
           Shown("Hello-interval", IntervalHelp("OSPF-Hello", 10)).Limits(1, 65535))
      .Add("DeadInterval", &C::GetDeadInterval, &C::SetDeadInterval,
           Shown("Dead-interval", IntervalHelp("OSPF-Dead", 40)).Limits(1, 65535))
      .Build();
}

} // namespace

// ---- TBaseDaemonObject

const TPropertyTable& TBaseDaemonObject::ClassProperties()
{
  using C = TBaseDaemonObject;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TBaseDaemonObject")
          .Add("Enabled", &C::GetEnabled, &C::SetEnabled, Shown("Enabled", ""))
          .Add("DistributeLocalNetworks", &C::GetDistributeLocalNetworks, &C::SetDistributeLocalNetworks,
               Shown("Distribute local routes", ""))
          .Add("RedistributeBGP", &C::GetRedistributeBGP, &C::SetRedistributeBGP,
               Shown("Redistribute BGP routes", ""))
          .Add("RedistributeOSPF", &C::GetRedistributeOSPF, &C::SetRedistributeOSPF,
               Shown("Redistribute OSPF routes", ""))
          .Add("RedistributeRIP", &C::GetRedistributeRIP, &C::SetRedistributeRIP,
               Shown("Redistribute RIP routes", ""))
          .Add<bool>("ApplySettings", NoGetter, &C::SetApplySettings, Shown("Apply settings", "").NotStored())
          .Build();
  return Table;
}

TBaseDaemonObject::TBaseDaemonObject(TDynamicRoutingSettings* Settings, std::string DaemonName,
                                     std::string DisplayName, TEnabledZebraDaemons Kind,
                                     TRoutingFirewall Firewall, const char* WriteErrorText)
    : FSettings(Settings), FDaemonName(std::move(DaemonName)), FDisplayName(std::move(DisplayName)),
      FKind(Kind), FFirewall(Firewall), FWriteErrorText(WriteErrorText)
{
  SetVisibleName(FDisplayName + " settings");
  SetDescription(FDisplayName + " description");
  SetStoredInFile(true);
  if (Settings)
    SetOwner(Settings);
}

TQuaggaDaemonValues TBaseDaemonObject::CommonValues() const
{
  TQuaggaDaemonValues Values;
  Values.DistributeLocalNetworks = FDistributeLocalNetworks;
  Values.RedistributeOSPF = FRedistributeOSPF;
  Values.RedistributeBGP = FRedistributeBGP;
  Values.RedistributeRIP = FRedistributeRIP;
  return Values;
}

bool TBaseDaemonObject::WriteConfig()
{
  if (!FSettings)
    return false;
  std::string Text;
  std::string Error;
  if (!BuildConfig(FSettings->Head(), Text, Error))
  {
    LogFmt(lsError, "[Dynamic Routing] ", FDaemonName, ".conf not written: the ", Error,
           " cannot be written there");
    LogInternalError(WriteErrorSite, FWriteErrorText);
    return false;
  }
  if (!FSettings->Control().WriteFile(FDaemonName + ".conf", Text))
  {
    LogInternalError(WriteErrorSite, FWriteErrorText);
    return false;
  }
  FSettings->Control().OpenFirewall(FFirewall);
  return true;
}

bool TBaseDaemonObject::StartDaemon()
{
  return WriteConfig() && FSettings->Control().StartDaemon(FDaemonName);
}

bool TBaseDaemonObject::RestartDaemon()
{
  return WriteConfig() && FSettings->Control().RestartDaemon(FDaemonName);
}

bool TBaseDaemonObject::StopDaemon()
{
  if (!FSettings || !FSettings->Control().StopDaemon(FDaemonName))
    return false;
  FSettings->Control().CloseFirewall(FFirewall);
  return true;
}

void TBaseDaemonObject::SetApplySettings(bool Value)
{
  if (!Value || !FSettings)
    return;
  TLockGuard Guard(FSettings->Control().Lock());
  const bool Running = FSettings->IsDaemonRunning(FKind);
  if (FEnabled)
  {
    if (!FSettings->GetEnabled())
    {
      LogFmt(lsError, "Failed to start ", FDisplayName,
             " service because the Dynamic routing service is not enabled!");
      SetEnabled(false);
      FSettings->SetDaemonRunning(FKind, false);
      return;
    }
    if (Running)
    {
      if (RestartDaemon())
        LogFmt(lsInformational, "Restarted ", FDisplayName, " service");
      else
        LogFmt(lsError, "Failed to restart ", FDisplayName, " service");
      return;
    }
    FSettings->SetDaemonRunning(FKind, true);
    if (StartDaemon())
      LogFmt(lsInformational, "Started ", FDisplayName, " service");
    else
    {
      FSettings->SetDaemonRunning(FKind, false);
      LogFmt(lsError, "Failed to start ", FDisplayName, " service");
    }
    return;
  }
  if (!Running)
    return;
  if (StopDaemon())
  {
    LogFmt(lsInformational, "Stopped ", FDisplayName, " service");
    FSettings->SetDaemonRunning(FKind, false);
  }
  else
    LogFmt(lsError, "Failed to stop ", FDisplayName, " service");
}

// ---- OSPF and OSPF for IPv6

void TOSPFBaseSettings::SetHelloInterval(int32_t Value)
{
  if (Value >= 1 && Value <= 65535)
    StoreChanged(FHelloInterval, Value);
}

void TOSPFBaseSettings::SetDeadInterval(int32_t Value)
{
  if (Value >= 1 && Value <= 65535)
    StoreChanged(FDeadInterval, Value);
}

TQuaggaDaemonValues TOSPFBaseSettings::IntervalValues() const
{
  TQuaggaDaemonValues Values = CommonValues();
  Values.HelloInterval = FHelloInterval;
  Values.DeadInterval = FDeadInterval;
  return Values;
}

const TPropertyTable& TOSPFSettings::ClassProperties()
{
  static const TPropertyTable Table = OSPFTable<TOSPFSettings>("TOSPFSettings", "OSPF");
  return Table;
}

TOSPFSettings::TOSPFSettings(TDynamicRoutingSettings* Settings)
    : TOSPFBaseSettings(Settings, "ospfd", "OSPF", zdOSPF, rfOSPF, "Error: #5")
{
  SetObjectName("OSPF");
  SetDescription(
      "This is the OSPF configuration object, also known as OSPFv2. Here you can define your local "
      "OSPF settings. In the \"LAN settings\" object you are able to define which IP's/Interfaces are "
      "used for OSPF and in which area.");
}

bool TOSPFSettings::BuildConfig(const TQuaggaHead& Head, std::string& Text, std::string& Error) const
{
  return BuildOSPFDConfig(Head, IntervalValues(), Settings()->LANView(),
                          Settings()->GetAdvertiseDefaultRoute(), Text, Error);
}

const TPropertyTable& TOSPF6Settings::ClassProperties()
{
  static const TPropertyTable Table = OSPFTable<TOSPF6Settings>("TOSPF6Settings", "OSPF for IPv6");
  return Table;
}

TOSPF6Settings::TOSPF6Settings(TDynamicRoutingSettings* Settings)
    : TOSPFBaseSettings(Settings, "ospf6d", "OSPF for IPv6", zdOSPF6, rfOSPF6, "Error: #2")
{
  SetObjectName("OSPF6");
  SetDescription(
      "This is the OSPF for IPv6 configuration object. OSPF for IPv6 is also known as OSPFv3. Here "
      "you can define your local OSPF for IPv6 settings. In the \"LAN settings\" object you are able to "
      "define which IP's/Interfaces are used for OSPF and in which area.");
}

bool TOSPF6Settings::BuildConfig(const TQuaggaHead& Head, std::string& Text, std::string& Error) const
{
  return BuildOSPF6DConfig(Head, IntervalValues(), Settings()->LANView(), Text, Error);
}

// ---- BGP

const TPropertyTable& TBGPSettings::ClassProperties()
{
  using C = TBGPSettings;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TBaseDaemonObject>("TBGPSettings")
          .Describe("Enabled", EnabledDeclaration("BGP"))
          .Describe("DistributeLocalNetworks", DistributeDeclaration("BGP"))
          .Describe("RedistributeOSPF", Shown("Redistribute OSPF routes",
                                              "Learned OSPF/OSPF for IPv6 routes will be distributed to BGP "
                                              "neighbors."))
          .Describe("ApplySettings", ApplyDeclaration("BGP"))
          .Add("BGPNeighbors", &C::GetBGPNeighbors, Shown("BGP Neighbors", ""))
          .Add("ASNumber", &C::GetASNumber, &C::SetASNumber,
               Shown("Local AS Number",
                     "This defines the local AS number which is needed for a BGP neighborships.")
                   .Limits(1, 4294967295.0))
          .Build();
  return Table;
}

TBGPSettings::TBGPSettings(TDynamicRoutingSettings* Settings)
    : TBaseDaemonObject(Settings, "bgpd", "BGP", zdBGP, rfBGP, "Error: #4"),
      FNeighbors(std::make_unique<TBGPNeighbors>())
{
  SetObjectName("BGP");
  SetDescription(
      "This is the BGP configuration object. Here you can define your local BGP settings. To "
      "configure a BGP neighbor please click on the \"BGP Neighbors\"-Object. [b] The BGP service needs "
      "atleast one configured BGP neighbor to start. [/b]");
  FNeighbors->SetOwner(this);
}

bool TBGPSettings::BuildConfig(const TQuaggaHead& Head, std::string& Text, std::string& Error) const
{
  if (FASNumber == 0)
  {
    Error = "local AS number 0";
    return false;
  }
  TQuaggaDaemonValues Values = CommonValues();
  Values.ASNumber = FASNumber;
  for (TBGPNeighborItem* Item : TItemWalk(*FNeighbors))
  {
    TQuaggaNeighbor Neighbor;
    if (!IsZeroAddress(Item->IP()))
      Neighbor.IP = Item->GetIP();
    Neighbor.IsIPv6 = !IsIPv4Address(Item->IP());
    Neighbor.Name = Item->GetName();
    Neighbor.Password = Item->GetPassword();
    Neighbor.RemoteAS = Item->GetRemoteAS();
    Neighbor.SoftReconfiguration = Item->GetSoftReconfiguration();
    Values.Neighbors.push_back(std::move(Neighbor));
  }
  return BuildBGPDConfig(Head, Values, Text, Error);
}

// ---- RIP and RIP for IPv6

TRIPBaseSettings::TRIPBaseSettings(TDynamicRoutingSettings* Settings, const char* Router,
                                   const char* DaemonName, const char* DisplayName, TEnabledZebraDaemons Kind)
    : FSettings(Settings), FRouter(Router), FDaemonName(DaemonName), FDisplayName(DisplayName), FKind(Kind)
{
  SetVisibleName(std::string(DisplayName) + " settings");
  SetDescription("._.");
  SetStoredInFile(true);
  if (Settings)
    SetOwner(Settings);
}

bool TRIPBaseSettings::WriteConfig()
{
  std::string Text;
  std::string Error;
  if (!FSettings || !BuildRIPConfig(FSettings->Head(), FRouter, Text, Error))
    return false;
  return FSettings->Control().WriteFile(std::string(FDaemonName) + ".conf", Text);
}

void TRIPBaseSettings::SetApplySettings(bool)
{
  if (!FSettings)
    return;
  TLockGuard Guard(FSettings->Control().Lock());
  const bool Running = FSettings->IsDaemonRunning(FKind);
  // The running flag follows what the init script did (a failure is logged
  // by the command runner), so watchquagga.conf never lists a daemon that
  // did not start and the next apply tries again.
  if (FEnabled && Running)
  {
    if (WriteConfig() && FSettings->Control().RestartDaemon(FDaemonName))
      LogFmt(lsInformational, "Restarted ", FDisplayName, " service");
  }
  else if (FEnabled)
  {
    if (!WriteConfig())
      return;
    FSettings->SetDaemonRunning(FKind, true);
    if (FSettings->Control().StartDaemon(FDaemonName))
      LogFmt(lsInformational, "Started ", FDisplayName, " service");
    else
      FSettings->SetDaemonRunning(FKind, false);
  }
  else if (Running && FSettings->Control().StopDaemon(FDaemonName))
  {
    FSettings->SetDaemonRunning(FKind, false);
    LogFmt(lsInformational, "Stopped ", FDisplayName, " service");
  }
}

template <typename C>
static TPropertyTable RIPTable(const char* ClassName, const std::string& Name)
{
  return TPropertyTableBuilder<C, TConfigurableObject>(ClassName)
      .Add("Enabled", &C::GetEnabled, &C::SetEnabled,
           Shown("Enabled", "Defines if the " + Name +
                                " service is enabled. If it is disabled, the router will be "
                                "unable to handle the " +
                                Name + " routing protocol."))
      .Add("RedistributeOSPF", &C::GetRedistributeOSPF, &C::SetRedistributeOSPF,
           Shown("Redistribute OSPF routes",
                 "Allows the " + Name + " service to distribute routes from OSPF."))
      .Add("RedistributeBGP", &C::GetRedistributeBGP, &C::SetRedistributeBGP,
           Shown("Redistribute BGP routes", "Allows the " + Name + " service to distribute routes from BGP."))
      .Add(
          "DistributeLocalNetworks", &C::GetDistributeLocalNetworks, &C::SetDistributeLocalNetworks,
          Shown("Distribute local networks", "Defines if Corvalin routes should be distributed via " + Name +
                                                 ". If this is checked Corvalin sends " + Name +
                                                 " routes based on the connection state of the VPN tunnels."))
      .template Add<bool>("ApplySettings", NoGetter, &C::SetApplySettings,
                          Shown("Apply settings", "").NotStored())
      .Build();
}

const TPropertyTable& TRIPSettings::ClassProperties()
{
  static const TPropertyTable Table = RIPTable<TRIPSettings>("TRIPSettings", "RIP");
  return Table;
}

TRIPSettings::TRIPSettings(TDynamicRoutingSettings* Settings)
    : TRIPBaseSettings(Settings, "rip", "ripd", "RIP", zdRIP)
{
  SetObjectName("RIP");
}

const TPropertyTable& TRIPNGSettings::ClassProperties()
{
  static const TPropertyTable Table = RIPTable<TRIPNGSettings>("TRIPNGSettings", "RIP for v6");
  return Table;
}

TRIPNGSettings::TRIPNGSettings(TDynamicRoutingSettings* Settings)
    : TRIPBaseSettings(Settings, "ripng", "ripngd", "RIP for v6", zdRIPNG)
{
  SetObjectName("RIPNG");
}

} // namespace corvalin
