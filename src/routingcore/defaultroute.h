// The kernel's default routes of the appliance follow the routing rules'
// default target: towards the first LAN network's gateway on eth0 when the
// target is the LAN, towards the tun0 peer otherwise, so that the
// appliance's own traffic goes where routed traffic goes.
//
//   Update(force): target unchanged and not forced -> nothing.
//                  LAN involved (new or old target) or forced -> both
//                  default routes deleted and the new one(s) added;
//                  one tunnel to another -> only the log line.
//   Tick: the rules' DefaultInterfaceChanges count moved, or a re-evaluation
//         was requested (a LAN network added or replaced, or the first LAN
//         network's gateway changed) -> Update(forced by the request).
//
// Routing core thread only; the commands go through the process's ip runner.
#pragma once

#include "routingcore/lannetworks.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvalin
{

struct TDefaultRouteSources
{
  // The routing rules' default target and the count of its changes.
  std::function<int32_t()> DefaultTargetID;
  std::function<int32_t()> DefaultInterfaceChanges;
  // The LAN network list in list order (null: none).
  std::function<const std::vector<TLANNetworkEntry>*()> LANNetworks;
  // The tun0 peer addresses as text.
  std::function<std::string()> TunPeerIPv4;
  std::function<std::string()> TunPeerIPv6;
  int32_t LANTargetID = 1;
  // ip's arguments, quiet or not; the process's runner when empty.
  std::function<bool(const std::vector<std::string>& Args, bool Quiet)> RunIp;
};

class TDefaultRoute
{
public:
  explicit TDefaultRoute(TDefaultRouteSources Sources);

  // At the routing core's start: the count as it is now, then a forced
  // update.
  void Start();
  void Update(bool Force);
  void Tick();
  // Set by the LAN network handlers: the next tick runs a forced update.
  void RequestReevaluation() { FReevaluate = true; }
  int32_t CurrentTarget() const { return FCurrentTarget; }

private:
  // The first LAN network of the main kinds, the one that carries the
  // default gateway.
  std::optional<TLANNetworkEntry> MainLANNetwork() const;
  bool Run(const std::vector<std::string>& Args, bool Quiet) const;
  void AddLANRoute(const std::optional<TLANNetworkEntry>& Network) const;

  TDefaultRouteSources FSources;
  int32_t FCurrentTarget = -1;
  int32_t FSeenChanges = 0;
  bool FReevaluate = false;
  std::optional<TLANNetworkEntry> FSeenLANNetwork;
};

} // namespace corvalin
