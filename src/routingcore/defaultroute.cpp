/*
 * Keeps the kernel's IPv4 and IPv6 default routes in step with a routing target by running ip
 * commands. Start records the current change count and main LAN network and forces a first update;
 * after that Tick compares both with what it last saw and calls Update only when something moved.
 * Update deletes the old routes before adding new ones, and FCurrentTarget remembers the target
 * last applied, so Start has to run before the first Tick.
 */
#include "routingcore/defaultroute.h"

#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/systemcommands.h"

#include <utility>

namespace corvalin
{

TDefaultRoute::TDefaultRoute(TDefaultRouteSources Sources) : FSources(std::move(Sources)) {}

void TDefaultRoute::Start()
{
  // Taken before the forced update, so the first Tick does not repeat it for changes already
  // covered.
  FSeenChanges = FSources.DefaultInterfaceChanges ? FSources.DefaultInterfaceChanges() : 0;
  FSeenLANNetwork = MainLANNetwork();
  Update(true);
}

std::optional<TLANNetworkEntry> TDefaultRoute::MainLANNetwork() const
{
  const std::vector<TLANNetworkEntry>* networks = FSources.LANNetworks ? FSources.LANNetworks() : nullptr;
  if (networks == nullptr)
    return std::nullopt;
  for (const TLANNetworkEntry& network : *networks)
    if (network.Kind == lkMainIPv4 || network.Kind == lkMainIPv6)
      return network;
  return std::nullopt;
}

bool TDefaultRoute::Run(const std::vector<std::string>& Args, bool Quiet) const
{
  return FSources.RunIp ? FSources.RunIp(Args, Quiet) : RunIpArgv(Args, Quiet);
}

void TDefaultRoute::AddLANRoute(const std::optional<TLANNetworkEntry>& Network) const
{
  // Without a gateway on the first LAN network the appliance has no default
  // route while the LAN is the default target.
  if (!Network || IsZeroAddress(Network->Gateway))
    return;
  const std::string gateway = AddressToStr(Network->Gateway);
  if (IsIPv4Address(Network->Gateway))
    Run({"route", "add", "0.0.0.0/0", "via", gateway, "dev", "eth0"}, false);
  else
    Run({"-6", "route", "add", "::/0", "via", gateway, "dev", "eth0"}, false);
}

void TDefaultRoute::Update(bool Force)
{
  // With no source for the target, the LAN is assumed.
  const int32_t target = FSources.DefaultTargetID ? FSources.DefaultTargetID() : FSources.LANTargetID;
  if (target == FCurrentTarget && !Force)
    return;
  // Switching between two targets behind tun0 keeps the kernel's routes.
  const bool replace = target == FSources.LANTargetID || FCurrentTarget == FSources.LANTargetID || Force;
  if (replace)
  {
    // Run quietly, because there may be no such route to delete.
    Run({"route", "del", "0.0.0.0/0"}, true);
    Run({"-6", "route", "del", "::/0"}, true);
  }
  if (target == FSources.LANTargetID)
  {
    Log(lsInformational, "[WAN] Default route is pointing towards LAN");
    if (replace)
      AddLANRoute(MainLANNetwork());
  }
  else
  {
    Log(lsInformational, "[WAN] Default route is pointing towards WAN/VPN");
    if (replace)
    {
      const std::string peer4 = FSources.TunPeerIPv4 ? FSources.TunPeerIPv4() : std::string();
      const std::string peer6 = FSources.TunPeerIPv6 ? FSources.TunPeerIPv6() : std::string();
      // Each family is added on its own, so an empty peer address leaves just that family without
      // a default route.
      if (!peer4.empty())
        Run({"route", "add", "0.0.0.0/0", "via", peer4, "dev", "tun0"}, false);
      if (!peer6.empty())
        Run({"-6", "route", "add", "::/0", "via", peer6, "dev", "tun0"}, false);
    }
  }
  FCurrentTarget = target;
}

void TDefaultRoute::Tick()
{
  // A new or changed main LAN network asks for the LAN route afresh.
  std::optional<TLANNetworkEntry> network = MainLANNetwork();
  if (network != FSeenLANNetwork)
  {
    FSeenLANNetwork = std::move(network);
    FReevaluate = true;
  }
  const int32_t changes = FSources.DefaultInterfaceChanges ? FSources.DefaultInterfaceChanges() : 0;
  if (changes == FSeenChanges && !FReevaluate)
    return;
  FSeenChanges = changes;
  // The request is read and cleared before Update, so one request forces one update. A moved count
  // alone does not force: if the target is the same again, Update returns at once.
  const bool force = FReevaluate;
  FReevaluate = false;
  Update(force);
}

} // namespace corvalin
