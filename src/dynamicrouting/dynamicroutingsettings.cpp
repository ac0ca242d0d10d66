/*
 * Carries the dynamic routing switch and the stored settings over to the routing daemons, their
 * watch list and the advertised default route. SetApplySettings, StartDaemons, StopDaemons and
 * RequestDaemonReapply each walk the BGP, OSPF and OSPF6 objects under the daemon control's lock;
 * RIP and RIPNG take part only through their running flags. Those flags are seeded by Loaded,
 * changed by SetDaemonRunning and StartDaemons, and written out as watchquagga.conf. StartDaemons
 * does nothing until the default-route switch has been set.
 */
#include "dynamicrouting/dynamicroutingsettings.h"

#include "appliance/routerlansettings.h"
#include "config/itemwalk.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/randomtoken.h"

#include <exception>

namespace corvalin
{

namespace
{

// The daemon objects in the order an operation walks them.
std::array<TBaseDaemonObject*, 3> Daemons(TBaseDaemonObject* First, TBaseDaemonObject* Second,
                                          TBaseDaemonObject* Third)
{
  return {First, Second, Third};
}

std::string NetworkText(const TCIDR& Address)
{
  return AddressToStr(Address.Network) + "/" + std::to_string(Address.PrefixLength);
}

} // namespace

const TPropertyTable& TDynamicRoutingSettings::ClassProperties()
{
  using C = TDynamicRoutingSettings;
  // Built once, at the first call. ApplySettings has no getter and is not stored: writing true to
  // it is an action, not a state.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TDynamicRoutingSettings")
          .Add("Enabled", &C::GetEnabled, &C::SetEnabled,
               Shown("Enabled",
                     "Defines if the Dynamic routing service is enabled. If it is disabled, the router "
                     "will be unable to handle dynamic routing protocols."))
          .Add("AdvertiseDefaultRoute", &C::GetAdvertiseDefaultRoute, &C::SetAdvertiseDefaultRoute,
               Shown("Advertise Default Route",
                     "This will distribute a default route pointing to this device via all dynamic routing "
                     "services."))
          .Add("BGP", &C::GetBGP, Shown("BGP settings", ""))
          .Add("OSPF", &C::GetOSPF, Shown("OSPF settings", ""))
          .Add("OSPF6", &C::GetOSPF6, Shown("OSPF for IPv6 settings", ""))
          // Secret: made by the appliance, never shown, written only into
          // the daemons' files.
          .Add<TPasswordString>("VtyPassword", &C::GetVtyPassword, &C::SetVtyPassword,
                                Shown("Routing daemon password", "The routing daemons' own vty password.")
                                    .Access(uaNone)
                                    .Limits(0, 64))
          .Add<bool>("ApplySettings", NoGetter, &C::SetApplySettings,
                     Shown("Apply settings (and restart service)",
                           "Do you wish to apply the settings and restart (or stop, if disabled) the Dynamic "
                           "routing service?")
                         .NotStored())
          .Build();
  return Table;
}

// FControl is declared first, so it exists before the daemon objects and outlives them. The daemon
// objects receive this while later members such as FEnabled and FRunning are not yet initialised,
// so their constructors must not read those through it.
TDynamicRoutingSettings::TDynamicRoutingSettings(TRoutingDaemonPaths Paths)
    : FControl(std::make_unique<TRoutingDaemonControl>(std::move(Paths))),
      FOSPF(std::make_unique<TOSPFSettings>(this)), FBGP(std::make_unique<TBGPSettings>(this)),
      FRIP(std::make_unique<TRIPSettings>(this)), FRIPNG(std::make_unique<TRIPNGSettings>(this)),
      FOSPF6(std::make_unique<TOSPF6Settings>(this))
{
  SetObjectName("DynamicRouting");
  SetVisibleName("Dynamic routing settings");
  SetDescription(
      "This is the central Dynamic routing service. This service handles all dynamic routing "
      "protocols and is needed for all dynamic routing services to be started first.  The main "
      "function is to distribute routes pointing to networks dynamically and also verify a redundant "
      "routing.");
  HTMLTools().AddTool("routingtable", "Local routing table", "", true, false);
  HTMLTools().AddTool("fullroutingtable", "Full routing table", "", true, false);
  AJAXTools().AddTool("routingtable", "Local routing table", "", true, false);
  AJAXTools().AddTool("fullroutingtable", "Full routing table", "", true, false);
  SetStoredInFile(true);
}

TDynamicRoutingSettings::~TDynamicRoutingSettings() = default;

void TDynamicRoutingSettings::SetVtyPassword(const std::string& Value)
{
  // An empty value passes on purpose: it drops the password, and the next Head() makes a new one.
  // A refused value leaves the old password in force.
  if (!Value.empty() && (Value.size() > 64 || !IsQuaggaWord(Value)))
  {
    Log(lsError,
        "The routing daemon password holds up to 64 printable characters without blanks, \"!\" or \"#\".");
    return;
  }
  StoreChanged(FVtyPassword, Value);
}

void TDynamicRoutingSettings::Loaded()
{
  TConfigurableObject::Loaded();
  // The flags are set directly, not through SetDaemonRunning, so loading neither rewrites
  // watchquagga.conf nor marks the configuration as changed here.
  FRunning[zdOSPF] = FOSPF->GetEnabled();
  FRunning[zdOSPF6] = FOSPF6->GetEnabled();
  FRunning[zdBGP] = FBGP->GetEnabled();
  FRunning[zdRIP] = FRIP->GetEnabled();
  FRunning[zdRIPNG] = FRIPNG->GetEnabled();
}

void TDynamicRoutingSettings::SetDaemonRunning(TEnabledZebraDaemons Kind, bool Running)
{
  if (FRunning[Kind] == Running)
    return;
  FRunning[Kind] = Running;
  WriteWatchquaggaConfig();
  Changed(false);
}

bool TDynamicRoutingSettings::WriteWatchquaggaConfig()
{
  // An exception from building or writing the file ends here as a log entry and false.
  // SetDaemonRunning and StartDaemons do not look at the result and carry on.
  try
  {
    return FControl->WriteFile("watchquagga.conf",
                               BuildWatchquaggaConf(FRunning[zdOSPF], FRunning[zdOSPF6], FRunning[zdBGP],
                                                    FRunning[zdRIP], FRunning[zdRIPNG]));
  }
  catch (const std::exception& E)
  {
    LogInternalException("FC48A59BCBEBC4687", E);
    return false;
  }
}

TQuaggaLANView TDynamicRoutingSettings::LANView() const
{
  // Without a source the view is a default one; its empty network and alias list keep LAN networks
  // out of the OSPF files.
  return FLANView ? FLANView() : TQuaggaLANView{};
}

TQuaggaHead TDynamicRoutingSettings::Head()
{
  // The new password is stored without the check in SetVtyPassword, so the source must deliver one
  // word that IsQuaggaWord accepts; otherwise the file builders refuse the head. An empty result
  // is asked for again at the next call.
  if (FVtyPassword.empty())
  {
    FVtyPassword = FNewVtyPassword ? FNewVtyPassword() : RandomToken();
    Changed(false);
  }
  return {FControl->DateText(), FVtyPassword};
}

void TDynamicRoutingSettings::PassDefaultRoute()
{
  // Switched off, the dynamic routing advertises nothing, whatever the
  // setting says.
  const bool Advertise = FAdvertiseDefaultRoute && FEnabled;
  // The switch hears only of changes. FDefaultRoutePassed starts as false, so a first "do not
  // advertise" is not sent. While no switch is set nothing is remembered, and a later call can
  // still pass the value.
  if (!FZebraDefaultRoute || FDefaultRoutePassed == Advertise)
    return;
  FZebraDefaultRoute(Advertise);
  FDefaultRoutePassed = Advertise;
}

void TDynamicRoutingSettings::SetApplySettings(bool Value)
{
  if (!Value)
    return;
  TLockGuard Guard(FControl->Lock());
  if (FEnabled)
  {
    for (TBaseDaemonObject* Daemon : Daemons(FBGP.get(), FOSPF.get(), FOSPF6.get()))
      Daemon->SetApplySettings(true);
    PassDefaultRoute();
    return;
  }
  // Switching the service off also clears each daemon's own enabled setting before applying it.
  // Enabling the service again therefore does not bring the daemons back by itself; each has to be
  // enabled again.
  for (TBaseDaemonObject* Daemon : Daemons(FBGP.get(), FOSPF.get(), FOSPF6.get()))
  {
    if (!Daemon->GetEnabled())
      continue;
    Daemon->SetEnabled(false);
    Daemon->SetApplySettings(true);
  }
  // FEnabled is false here, so a default route passed earlier as true is now withdrawn, once.
  PassDefaultRoute();
}

void TDynamicRoutingSettings::StartDaemons()
{
  if (!FZebraDefaultRoute || !FEnabled)
    return;
  TLockGuard Guard(FControl->Lock());
  for (TBaseDaemonObject* Daemon : Daemons(FOSPF.get(), FBGP.get(), FOSPF6.get()))
  {
    // A daemon whose file could not be written is not listed, so the watch
    // mode does not start it on a stale or missing file.
    if (Daemon->GetEnabled() && !Daemon->WriteConfig())
      FRunning[Daemon->Kind()] = false;
  }
  // Written once after the loop, so a daemon dropped there is already off the list when
  // WatchRestart runs. The loop only clears flags; they are set in Loaded or SetDaemonRunning.
  WriteWatchquaggaConfig();
  FControl->WatchRestart();
  if (FAdvertiseDefaultRoute)
    PassDefaultRoute();
}

void TDynamicRoutingSettings::StopDaemons()
{
  if (!FEnabled)
    return;
  TLockGuard Guard(FControl->Lock());
  // Neither the running flags nor the enabled settings are touched here, so a later StartDaemons
  // works from the same set of daemons.
  for (TBaseDaemonObject* Daemon : Daemons(FOSPF.get(), FOSPF6.get(), FBGP.get()))
    if (Daemon->GetEnabled())
      FControl->StopDaemon(Daemon->DaemonName());
}

void TDynamicRoutingSettings::RequestDaemonReapply()
{
  if (!FEnabled)
    return;
  TLockGuard Guard(FControl->Lock());
  // Unlike SetApplySettings, this leaves disabled daemons alone and does not pass the default
  // route.
  for (TBaseDaemonObject* Daemon : Daemons(FOSPF.get(), FOSPF6.get(), FBGP.get()))
    if (Daemon->GetEnabled())
      Daemon->SetApplySettings(true);
}

TQuaggaLANView QuaggaLANViewOf(const TRouterLANSettings& LAN)
{
  TQuaggaLANView View;
  View.DynamicRouting = LAN.GetDynamicRouting();
  // Without an address Network stays empty, which the file builders take as "no LAN network" and
  // skip.
  if (!LAN.Address().CIDRString().empty())
  {
    View.Network = NetworkText(LAN.Address());
    View.NetworkIsIPv6 = LAN.Address().IsIPv6;
  }
  if (const TOSPFInterfaceSettings* OSPF = LAN.GetOSPFInterfaceSettings())
  {
    View.Area = OSPF->GetArea();
    View.OSPFPassword = OSPF->GetPassword();
  }
  if (const TRouterLANAliasList* Aliases = LAN.GetLANAliases())
  {
    // Aliases with dynamic routing off are copied too, together with their flag; the file builders
    // do that filtering. Only those without an address are dropped here.
    for (TRouterLANAlias* Alias : TItemWalk(*Aliases))
    {
      if (!Alias->HasAddress())
        continue;
      TQuaggaLANAlias Entry;
      Entry.Network = NetworkText(Alias->Address());
      Entry.IsIPv6 = Alias->Address().IsIPv6;
      Entry.VLANId = Alias->GetVLANIdValue();
      Entry.Area = Alias->GetArea();
      Entry.DynamicRouting = Alias->GetDynamicRouting();
      View.Aliases.push_back(std::move(Entry));
    }
  }
  return View;
}

} // namespace corvalin
