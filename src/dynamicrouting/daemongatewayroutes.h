// Daemon routes with an IPv4 gateway on the LAN (a router behind eth0 or one
// of its VLANs): the route resolver learns the gateway, so the routing core
// finds the next hop of traffic to that network, and the LAN network list
// gets an additional-route record, so the routing core takes the network for
// a LAN destination and the traffic that arrives for it through a tunnel
// reaches the LAN. Routes on other interfaces (VLAN id unknown to the
// interface table) are left alone. Everything it gave is taken back when the
// route goes and at the stop. The records come from the LAN list's shared
// pool: a few stay free for the LAN settings, and a route that found none
// gets its record at a later pass (the wait is logged once). Control thread
// only.
#pragma once

#include "dynamicrouting/zebraroute.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace corvalin
{

class TRouteResolverThread;
class TSharedListManager;
class TSharedMessageClient;

class TDaemonGatewayRoutes
{
public:
  explicit TDaemonGatewayRoutes(TRouteResolverThread* Resolver) : FResolver(Resolver) {}
  ~TDaemonGatewayRoutes() { Clear(); }
  TDaemonGatewayRoutes(const TDaemonGatewayRoutes&) = delete;
  TDaemonGatewayRoutes& operator=(const TDaemonGatewayRoutes&) = delete;

  // Free records of the LAN list left to its other publishers.
  static constexpr int32_t ReservedRecords = 16;

  // The LAN network list and the control thread's client of it (null: no
  // records); records published through an earlier client are taken back
  // first.
  void SetLANList(TSharedListManager* List, TSharedMessageClient* Client);
  // Records for routes that found no free one before (every pass).
  void PublishWaiting();
  // A best daemon route with an IPv4 gateway came (Added) or went.
  void RouteChanged(const TZebraRoute& Route, bool Added);
  // Every record and resolver route taken back.
  void Clear();
  size_t Count() const { return FRoutes.size(); }
  size_t Waiting() const { return FWaiting; }

  // "eth0", or "eth0." and the VLAN id.
  static std::string InterfaceName(uint16_t VLAN);

private:
  struct TGiven
  {
    uint32_t Network; // network order
    uint32_t Mask;
    uint32_t Gateway;
    uint16_t VLAN;
    int32_t RecordID; // -1: none published
  };
  void Publish(TGiven& Given);
  void Withdraw(TGiven& Given);

  TRouteResolverThread* FResolver;
  TSharedListManager* FLANList = nullptr;
  TSharedMessageClient* FLANClient = nullptr;
  size_t FWaiting = 0; // routes without their record
  bool FStarved = false;
  std::unordered_map<T512BitKey, TGiven, TZebraRouteKeyHash> FRoutes;
};

} // namespace corvalin
