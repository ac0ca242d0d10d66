// The zebra connection of the appliance: a TZebraServer that puts the
// daemon's routes into the daemon table "Zebra", keeps the daemon's view of
// the other routes up to date and reports the router id.
//
// Redistribution, once per polling step after the hello and the first
// interface announcement, in three stages:
//   1. exchange routes: when the exchange table "Corvalin" changed and the
//      daemon asked for type 3, a fresh copy of its best routes replaces the
//      connection's; the routes that left it are withdrawn;
//   2. daemon routes: when the daemon table or the redistribution set
//      changed, the other daemons' routes of the asked types are announced
//      and those of types no longer asked for, or gone from the table,
//      withdrawn (never the daemon's own type, never type 3); change by
//      change from the table's journal while it holds every change since the
//      last look, otherwise by comparing the whole table;
//   3. target states: when a routing target went up or down (or stage 1
//      changed the copy), the exchange routes follow their target's state;
//      LAN routes always go.
// A send that fails ends the synchronisation (and the connection); a route
// that cannot be expressed on the wire (no next hop family) is passed over.
#pragma once

#include "dynamicrouting/zebrarouting.h"
#include "dynamicrouting/zebraserver.h"

#include <array>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvalin
{

class TCorvalinZebraServer : public TZebraServer
{
public:
  TCorvalinZebraServer(std::unique_ptr<TTCPSocket> Socket, IZebraControl& Control);
  ~TCorvalinZebraServer() override;

  // After a successful send the route key joins (leaves) the announced routes.
  bool SendRouteDelete(const TZebraRoute& Route) override;
  bool SendRouteAdd(const TZebraRoute& Route) override;
  void SyncRedistributedRoutes() override;
  void ReportRouterID() override;

  bool IsAnnounced(const TZebraRoute& Route) const;
  int32_t AnnouncedCount() const { return int32_t(FAnnouncedRoutes.size()); }

private:
  bool RefreshExchangeRoutes();
  void SyncDaemonRoutes();
  // Stage 2 change by change, or by comparing the whole table.
  void FollowDaemonChanges(const std::vector<TZebraRouteChange>& Journal);
  void CompareDaemonRoutes();
  bool IsOtherDaemonsType(int32_t RouteType) const;
  void SyncTargetStates();
  void FreeExchangeRoutes(std::vector<TZebraRoute*>& Routes);
  bool Failed(const char* Text);

  // Route key to a copy (from the route pool) of what the daemon was sent,
  // so that a route that left its table can still be withdrawn.
  std::unordered_map<T512BitKey, TZebraRoute*, TZebraRouteKeyHash> FAnnouncedRoutes;
  std::array<int32_t, ZebraRouteTypeCount> FAnnouncedOfType{};
  std::unordered_set<int32_t> FTargetsSeenUp;
  // Copies of the exchange table's best routes at the last refresh.
  std::vector<TZebraRoute*> FExchangeRoutes;
  uint32_t FSeenTargetChangeCount = 0;
  uint32_t FSeenExchangeChangeCount = 0;
  uint32_t FSeenDaemonChangeCount = 0;
  uint32_t FSeenRedistributionChangeCount = 0;
  uint32_t FSeenRedistributionOfTargets = 0;
  bool FSyncFailed = false;
};

} // namespace corvalin
