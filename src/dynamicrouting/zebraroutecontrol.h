// The control thread with everything the routes do once they are chosen:
// the best routes of the daemon table "Zebra" and of the exchange table
// "Corvalin" go into the kernel (daemon routes on eth0 or its VLANs, peer
// routes on tun0), to the tunnels that push routes, and to the seams that
// publish them to the rest of the appliance. Peer blocks come in through the
// route exchange and fill the exchange table; a tunnel that comes up gets
// every distributable route, one that goes down loses the routes learned
// from it. Every route put into the kernel is taken out at the stop.
//
// Loop pass: the zebra connections (whose wait of up to 10 ms paces the
// loop; their data ends it at once), the posted work (target states, the
// default route: other threads never touch the tables), the exchange's
// housekeeping, the route blocks that arrived, and the routing core's new
// table of learnt networks when they changed.
#pragma once

#include "dynamicrouting/basiczebracontrol.h"
#include "dynamicrouting/daemongatewayroutes.h"
#include "dynamicrouting/learntroutebook.h"
#include "dynamicrouting/zebrainternalmessages.h"
#include "dynamicrouting/zebrakernelroutes.h"
#include "dynamicrouting/zebraroutefeeds.h"
#include "foundation/fixedcriticalsection.h"
#include "routingcore/ratelimitedlog.h"

#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace corvalin
{

class TTunnelMessageProtocolManager;
class TSharedListManager;
class TInterfaceNotificationClient;
class TSharedMessageClient;
struct TInterfaceState;

struct TZebraRouteControlSettings
{
  TZebraControlSettings Base;
  // The routing core's registry of tunnel messages; no route exchange when
  // null.
  TTunnelMessageProtocolManager* Protocols = nullptr;
  // The kernel's routes go here; rtnetlink of the process when null.
  TKernelRouteRoad* KernelRoutes = nullptr;
  // Routes learned from one tunnel; a peer cannot grow the table further.
  int32_t MaxRoutesPerTunnel = 65536;
  // The LAN address the default route points at; none when empty.
  std::string LANAddress;
  // The routing targets' state records (the route registry's interface
  // notifications); the thread follows them when given.
  TSharedListManager* TargetStates = nullptr;
  // The LAN settings' "LAN SharedList" and the routing rules' "RoutingRules":
  // the appliance's own networks in the exchange table, followed when given.
  TSharedListManager* LANNetworks = nullptr;
  TSharedListManager* RoutingRules = nullptr;
  // The routing core's hand-over of the networks learnt from the peers: the
  // traffic to them goes into the tunnel each came from. None when null.
  TLearntRouteExchange* LearntRoutes = nullptr;
  // Learns the LAN gateways of daemon routes (the route resolver of the LAN
  // port); none when null.
  TRouteResolverThread* RouteResolver = nullptr;
};

// The state record bits of a tunnel's route settings.
inline constexpr uint8_t TargetFlagPushRoutes = 0x80;
inline constexpr uint8_t TargetFlagAcceptRoutes = 0x40;

// What a routing target's state record says.
struct TZebraTargetState
{
  bool Tunnel = true; // else the LAN
  bool Up = false;
  bool PushRoutes = false;
  bool AcceptRoutes = false;
};

class TZebraControl : public TBasicZebraControl
{
public:
  explicit TZebraControl(TZebraRouteControlSettings Settings = {});
  // Stops the thread, then takes every route it installed out of the kernel.
  ~TZebraControl() override;

  // Any thread: the work runs on the control thread's next pass.
  void Post(std::function<void()> Work);
  // Any thread (posted).
  void SetAdvertiseDefaultRoute(bool Advertise);
  void PostTargetState(int32_t TargetID, TZebraTargetState State);

  // On the control thread, or a test's while the thread is not started.
  void RunPosted();
  void TargetStateChanged(int32_t TargetID, const TZebraTargetState& State);
  void TargetRemoved(int32_t TargetID);
  void PeerRoutesReceived(uint8_t Subtype, int32_t SourceTargetID, uint16_t Version,
                          const TRouteBlockView& Block);
  void ApplyAdvertiseDefaultRoute(bool Advertise);
  // The feeds of the appliance's own networks.
  void LANNetworkAdded(const TLANRecord& Record);
  void LANNetworkRemoved(const TLANRecord& Record);
  void RoutingRuleAdded(const TRuleMatchRecord& Record);
  void RoutingRuleRemoved(const TRuleMatchRecord& Record);
  // A state record of the routing target registry (kind 0 tunnel, 3 LAN;
  // others are not ours).
  void TargetRecordChanged(const TInterfaceState& Record);
  // One pass of the loop: waits up to WaitMs for the connections, then
  // takes the route blocks that arrived.
  void RunPass(int32_t WaitMs);
  // The pass's pace while something waits for time or a route exchange is
  // under way (route buffers of the last 30 s, held blocks, waiting gateway
  // routes, a receive backlog): the longest a received route block waits
  // for its pass then. Otherwise the thread waits up to IdleWaitMs, ended
  // at once by posted work or a zebra connection's data; a route block or a
  // feed's message that comes then waits at most that long.
  static constexpr int32_t ReceivePaceMs = 10;
  static constexpr int32_t IdleWaitMs = 100;
  // The wait the thread's next pass takes.
  int32_t NextWaitMs() const;
  // A peer sends its routes as soon as its side of the tunnel is up, which
  // can be before this thread has read the tunnel's own state record: blocks
  // of a tunnel not known yet wait (bounded) for that record instead of being
  // dropped for good, since the peer sends them only once.
  static constexpr int64_t UnknownTargetHoldMs = 10000;
  static constexpr size_t UnknownTargetHoldBlocks = 64;
  static constexpr size_t UnknownTargetHoldBytes = 256 * 1024;
  // Blocks held longer than UnknownTargetHoldMs are dropped with the refusal
  // line (run by every pass).
  void ExpireHeldRouteBlocks();
  size_t HeldRouteBlocks() const { return FHeldBlocks.size(); }

  TZebraInternalMessages& Exchange() { return FExchange; }
  const TKernelRouteBook& KernelRoutes() const { return FKernelRoutes; }
  TZebraKernelRoute FormatKernelRoute(const TZebraRoute& Route) const;
  int32_t PeerRouteCount(int32_t TargetID) const;
  // The learnt networks the routing core has been handed (null without a
  // hand-over).
  const TLearntRouteBook* LearntRoutes() const { return FLearnt.get(); }
  const TDaemonGatewayRoutes& GatewayRoutes() const { return FGatewayRoutes; }

  // Seams towards the rest of the appliance, run on the control thread:
  // a daemon route with an IPv4 gateway, a peer route sent into its tunnel.
  std::function<void(const TZebraRoute& Route, bool Added)> OnDaemonGatewayRoute;
  std::function<void(const TZebraRoute& Route, bool Added)> OnPeerRoute;

protected:
  void Execute() override;

private:
  enum class TRouteTable : uint8_t
  {
    Daemon,
    Exchange
  };
  struct TPrefixKeyHash
  {
    size_t operator()(const T192BitKey& Key) const { return T192BitKeyTraits::Hash(Key); }
  };

  // Both tables' best-route events: decides whether the change takes
  // effect (the table that had the prefix first is in force) and hands a
  // prefix over to the other table when the last route of the one in force
  // goes.
  void BestRouteChanged(TRouteTable Table, TZebraRoute& Route, bool Added);
  bool IsInForce(TRouteTable Table, const TZebraRoute& Route);
  void DaemonRouteChanged(TZebraRoute& Route, bool Added);
  void ExchangeRouteAdded(TZebraRoute& Route);
  void ExchangeRouteRemoved(TZebraRoute& Route);
  bool InstallKernelRoute(const TZebraRoute& Route);
  bool RemoveKernelRoute(const TZebraRoute& Route);
  void AnnounceRouteToPeers(const TZebraRoute& Route, bool Add);
  bool MayGoToTarget(const TZebraRoute& Route, int32_t TargetID) const;
  void QueueAllRoutesFor(int32_t TargetID);
  void DropTunnelRoutes(int32_t TargetID);
  std::string TargetName(int32_t TargetID) const;

  bool LANNetworkRoute(const TLANRecord& Record, TZebraRoute& Route);
  void AddExchangeRoute(const TZebraRoute& Route);
  void SubscribeFeeds();
  static void LANItemAdded(void* Self, void* Item);
  static void LANItemRemoved(void* Self, void* Item);
  static void LANItemReplaced(void* Self, void* Old, void* New);
  static void RuleItemAdded(void* Self, void* Item);
  static void RuleItemRemoved(void* Self, void* Item);
  static void RuleItemReplaced(void* Self, void* Old, void* New);
  static void TargetRecordAdded(void* Self, const TInterfaceState* Record);
  static void TargetRecordReplaced(void* Self, const TInterfaceState* Old, const TInterfaceState* New);
  static void TargetRecordRemoved(void* Self, const TInterfaceState* Record);

  TZebraRouteControlSettings FRouteSettings;
  std::unique_ptr<TInterfaceNotificationClient> FTargetStates; // the thread's
  std::unique_ptr<TSharedMessageClient> FLANNetworks;          // the thread's
  std::unique_ptr<TSharedMessageClient> FRoutingRules;         // the thread's
  std::unique_ptr<TKernelRouteRoad> FOwnRoad;
  TKernelRouteBook FKernelRoutes;
  std::unique_ptr<TLearntRouteBook> FLearnt;
  TDaemonGatewayRoutes FGatewayRoutes;
  TZebraInternalMessages FExchange;
  // Prefixes both tables hold, with the table whose routes wait behind the
  // other's.
  std::unordered_map<T192BitKey, TRouteTable, TPrefixKeyHash> FShadowed;
  std::unordered_map<int32_t, TZebraTargetState> FTargets;
  std::vector<int32_t> FTargetOrder;                // order the targets were first seen
  std::unordered_map<int32_t, int32_t> FPeerRoutes; // target -> routes learned from it
  std::unordered_map<int32_t, bool> FLimitLogged;
  struct THeldRouteBlock
  {
    uint8_t Subtype;
    int32_t Source;
    uint16_t Version;
    TRouteBlockView View; // Entries point into Bytes
    std::vector<uint8_t> Bytes;
    int64_t ArrivedMs;
  };
  bool HoldRouteBlock(uint8_t Subtype, int32_t Source, uint16_t Version, const TRouteBlockView& Block);
  void ReplayHeldRouteBlocks(int32_t TargetID);
  void LogRefusedRoutes(int32_t Source, uint32_t Count);
  std::deque<THeldRouteBlock> FHeldBlocks;
  bool FBlocksLeft = false; // the last receive step left blocks queued
  size_t FHeldBytes = 0;
  bool FAdvertiseDefault = false;
  TFixedCriticalSection FPostLock{this};
  std::vector<std::function<void()>> FPosted;
  std::vector<std::function<void()>> FRunning;
  TRateLimitedLog FPeerRouteLines;
  TRateLimitedLog FBadEntries;
  TRateLimitedLog FKernelFailures;
};

} // namespace corvalin
