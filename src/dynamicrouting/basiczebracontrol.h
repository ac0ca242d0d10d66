// The zebra control thread ("ZebraControl") as far as the zebra connections
// need it: it owns the route pool, the daemon table "Zebra", the exchange
// table "Corvalin", the interface table of eth0 and the records of eth0 and
// tun0, keeps the daemons' route type registrations, forwards the interface
// table's events to every connection and polls the connections.
//
// It puts no route into the kernel and exchanges none with the peers: the
// tables' best-route events are free for the code that does. Routing
// target states come from SetTargetUp.
//
// Loop: one wait of up to PollWaitMs for any connection to have data (or a
// new connection, or the end), then every connection's polling step, from
// the newest to the oldest, without waiting for more than what has arrived;
// a disconnected connection is freed at once, which gives its route type
// back. A connection that has started a message still gets up to 1000 ms to
// finish it.
#pragma once

#include "dynamicrouting/zebracontrol.h"
#include "dynamicrouting/zebrainterfacetable.h"
#include "dynamicrouting/zebrakernelinterfaces.h"
#include "dynamicrouting/zebraroute.h"
#include "dynamicrouting/zebraroutetypes.h"
#include "dynamicrouting/zebrarouting.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/monotonicclock.h"
#include "foundation/uniquedescriptor.h"

#include <poll.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace corvalin
{

class TRouteRegistry;

struct TZebraControlSettings
{
  // The LAN target id and the listings' target names; none in tests.
  TRouteRegistry* Registry = nullptr;
  // The machine's interfaces when null.
  const TZebraKernelInterfaces* Kernel = nullptr;
  // tun0's IPv6 address is the first address of this network (prefix 112).
  std::string V6TransferNetwork;
  TZebraRoutingLimits Limits;
  // Connections at once: a daemon per route type leaves room to spare.
  int32_t MaxClients = 32;
  int32_t PollWaitMs = 50;
  // The real clock when null.
  const TClockSource* Clock = nullptr;
};

class TBasicZebraControl : public TZebraControlThread
{
public:
  explicit TBasicZebraControl(TZebraControlSettings Settings = {});
  // Stops the thread, frees the remaining connections (their route types
  // go back), then the tables.
  ~TBasicZebraControl() override;

  bool AddClient(std::unique_ptr<TZebraServer> Client) override;
  bool RegisterRouteType(int32_t RouteType) override;
  bool UnregisterRouteType(int32_t RouteType) override;
  bool IsTargetUp(int32_t TargetID) const override;
  uint32_t TargetChangeCount() const override { return FTargetChangeCount; }
  uint32_t RouterID() const override { return FRouterID; }
  int32_t LANTargetID() const override { return FLANTargetID; }
  TZebraRouting& DaemonTable() override { return FDaemonTable; }
  TZebraRouting& ExchangeTable() override { return FExchangeTable; }
  TZebraInterfaceTable& InterfaceTable() override { return FInterfaces; }
  TZebraRoutePool& RoutePool() override { return FRoutePool; }
  const TZebraLocalInterface& Eth0Record() const override { return FEth0; }
  const TZebraLocalInterface& Tun0Record() const override { return FTun0; }
  const TIPv4orV6Address& Eth0LinkLocal() const override { return FEth0LinkLocal; }
  const TClockSource& Clock() const override { return FClock; }

  // One pass of the loop; the thread's, or a test's while the thread is not
  // started.
  void PollClients(int32_t WaitMs);
  int32_t ClientCount() const;
  bool IsRouteTypeRegistered(int32_t RouteType) const;
  // On the control thread: a routing target's state changed.
  void SetTargetUp(int32_t TargetID, bool Up);
  void SetRouterID(uint32_t RouterID) { FRouterID = RouterID; }

protected:
  void Execute() override;
  // The eventfd that ends a wait of PollClients early (-1 when it could not
  // be made); WakeUp signals it.
  int WakeDescriptor() const { return FWake.Get(); }
  void WakeUp();

private:
  template <typename TSend>
  void Broadcast(TSend Send);
  void WaitForClients(int32_t WaitMs);
  void FreeClient(TZebraServer* Client);

  const TZebraControlSettings FSettings;
  const TZebraKernelInterfaces& FKernel;
  const TClockSource& FClock;
  TZebraRoutePool FRoutePool{1024};
  TZebraRouting FDaemonTable;
  TZebraRouting FExchangeTable;
  TZebraInterfaceTable FInterfaces;
  mutable TFixedCriticalSection FClientLock{this};
  std::vector<std::unique_ptr<TZebraServer>> FClients; // order of arrival
  // The polling pass's snapshot of FClients and its waits, kept between
  // passes so that a pass allocates nothing.
  std::vector<TZebraServer*> FPolled;
  std::vector<pollfd> FWaits;
  std::array<bool, ZebraMaxDaemonRouteType + 1> FRegistrations{};
  TZebraLocalInterface FEth0;
  TZebraLocalInterface FTun0;
  TIPv4orV6Address FEth0LinkLocal{};
  uint32_t FRouterID = 0;
  int32_t FLANTargetID;
  std::unordered_set<int32_t> FTargetsUp;
  uint32_t FTargetChangeCount = 0;
  TUniqueDescriptor FWake; // eventfd: a new connection or the end
};

} // namespace corvalin
