/*
 * Joins two route tables, one fed by the zebra daemons and one by LAN records, routing rules and
 * tunnel peers, and turns their best-route events into kernel routes, announcements to peers and
 * records for gateway and learnt routes. Execute subscribes to the feeds and then repeats RunPass;
 * other threads hand in changes through Post, which queues them for that same loop. When both
 * tables hold a prefix, FShadowed remembers which of them has to wait, and the other one's routes
 * take effect. Route blocks from a tunnel whose state is not known yet are held and replayed when
 * it arrives.
 */
#include "dynamicrouting/zebraroutecontrol.h"

#include "dynamicrouting/zebraroutetypes.h"
#include "foundation/interfacenotification.h"
#include "foundation/log.h"
#include "foundation/sharedmessageclient.h"
#include "routingcore/routeregistry.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

namespace corvalin
{

namespace
{

// The metric a peer's version-2 route gets here: one hop further, without
// wrapping round to a better one.
uint32_t PeerMetric(uint32_t Metric)
{
  // The test comes before the addition, so the sum cannot overflow: 10 becomes 15, 4294967290
  // becomes exactly the maximum 4294967295, and 4294967291 or more stays at the maximum.
  return Metric > std::numeric_limits<uint32_t>::max() - 5 ? std::numeric_limits<uint32_t>::max()
                                                           : Metric + 5;
}

} // namespace

// Kernel routes passed in through the settings are borrowed; without them the object creates and
// owns a netlink one. The initialisers read FRouteSettings after Settings was moved into it, and
// FKernelRoutes may refer to what FOwnRoad holds, so the declaration order of these members
// matters.
TZebraControl::TZebraControl(TZebraRouteControlSettings Settings)
    : TBasicZebraControl(Settings.Base), FRouteSettings(std::move(Settings)),
      FOwnRoad(FRouteSettings.KernelRoutes == nullptr ? std::make_unique<TNetlinkKernelRoutes>() : nullptr),
      FKernelRoutes(FRouteSettings.KernelRoutes != nullptr ? *FRouteSettings.KernelRoutes : *FOwnRoad),
      FLearnt(FRouteSettings.LearntRoutes != nullptr
                  ? std::make_unique<TLearntRouteBook>(*FRouteSettings.LearntRoutes)
                  : nullptr),
      FGatewayRoutes(FRouteSettings.RouteResolver), FExchange(FRouteSettings.Protocols, Clock()),
      FPeerRouteLines("[VPN]", Clock(), 200, 1000, lsInformational),
      FBadEntries("[VPN] Dropped route entries with a prefix longer than the address", Clock(), 1, 10000),
      FKernelFailures("[Dynamic Routing] Failed to change kernel route", Clock(), 10, 1000)
{
  // Both tables report to BestRouteChanged with their own identity, because it has to decide which
  // table's route for a prefix takes effect.
  DaemonTable().SetOnBestRouteAdded([this](TZebraRoute& Route)
                                    { BestRouteChanged(TRouteTable::Daemon, Route, true); });
  DaemonTable().SetOnBestRouteRemoved([this](TZebraRoute& Route)
                                      { BestRouteChanged(TRouteTable::Daemon, Route, false); });
  ExchangeTable().SetOnBestRouteAdded([this](TZebraRoute& Route)
                                      { BestRouteChanged(TRouteTable::Exchange, Route, true); });
  ExchangeTable().SetOnBestRouteRemoved([this](TZebraRoute& Route)
                                        { BestRouteChanged(TRouteTable::Exchange, Route, false); });
  // One handler serves both address families: the subtype tells add from delete, and the block
  // itself says whether it is IPv6.
  auto Received = [this](uint8_t Subtype, int32_t Source, uint16_t Version, const TRouteBlockView& Block)
  { PeerRoutesReceived(Subtype, Source, Version, Block); };
  FExchange.OnIPv4RoutesReceived = Received;
  FExchange.OnIPv6RoutesReceived = Received;
}

TZebraControl::~TZebraControl()
{
  // The thread has to be over before the callbacks are cleared and the routes removed, since it
  // uses the same tables without a lock.
  Terminate();
  WaitFor();
  // The tables go without events; the kernel must not keep what we put there.
  DaemonTable().SetOnBestRouteAdded(nullptr);
  DaemonTable().SetOnBestRouteRemoved(nullptr);
  ExchangeTable().SetOnBestRouteAdded(nullptr);
  ExchangeTable().SetOnBestRouteRemoved(nullptr);
  FKernelRoutes.RemoveAll();
  FGatewayRoutes.Clear();
  // Nor the routing core what it learnt through us.
  if (FLearnt != nullptr)
    FLearnt->Clear();
}

void TZebraControl::Post(std::function<void()> Work)
{
  {
    // The lock covers just the push. The wake-up follows once it is released, so the woken thread
    // does not run into a lock still held here.
    TLockGuard Guard(FPostLock);
    FPosted.push_back(std::move(Work));
  }
  WakeUp();
}

void TZebraControl::SetAdvertiseDefaultRoute(bool Advertise)
{
  // The value is captured by copy because the work runs later, in RunPosted, after this call has
  // returned.
  Post([this, Advertise] { ApplyAdvertiseDefaultRoute(Advertise); });
}

void TZebraControl::PostTargetState(int32_t TargetID, TZebraTargetState State)
{
  Post([this, TargetID, State] { TargetStateChanged(TargetID, State); });
}

void TZebraControl::RunPosted()
{
  {
    // Swapping the lists keeps the lock short and lets the work run without it, so a work item may
    // itself call Post. What it posts lands in FPosted and runs in the next pass.
    TLockGuard Guard(FPostLock);
    FRunning.swap(FPosted);
  }
  for (auto& Work : FRunning)
    try
    {
      // An exception ends just this item; the ones queued after it still run, in the order they
      // were posted.
      Work();
    }
    catch (const std::exception& E)
    {
      LogInternalException("AB0B4658C8C15FEB", E);
    }
  FRunning.clear();
}

void TZebraControl::RunPass(int32_t WaitMs)
{
  // The one place in a pass that is given a wait time. Posted changes are applied before route
  // blocks are received, so the blocks meet the newest tunnel states. Publishing comes last and so
  // covers what the whole pass changed.
  PollClients(WaitMs);
  RunPosted();
  FExchange.Housekeeping();
  // Reaching the limit means that more blocks may be queued; NextWaitMs then chooses the short
  // wait so that they are fetched soon.
  FBlocksLeft = FExchange.ReceiveRouteBlocks(0) >= TZebraInternalMessages::MaxBlocksPerPass;
  ExpireHeldRouteBlocks();
  FGatewayRoutes.PublishWaiting();
  if (FLearnt != nullptr)
    FLearnt->PublishIfChanged();
}

void TZebraControl::Execute()
{
  SetStarted();
  try
  {
    SubscribeFeeds();
    while (!Terminated())
    {
      // The feeds are read before RunPass receives route blocks, so a tunnel record that is
      // already waiting is applied first and its blocks need not be held.
      if (FRoutingRules != nullptr)
        FRoutingRules->ProcessIncoming();
      if (FTargetStates != nullptr)
        FTargetStates->ProcessIncoming();
      if (FLANNetworks != nullptr)
        FLANNetworks->ProcessIncoming();
      RunPass(NextWaitMs());
    }
  }
  catch (const std::exception& E)
  {
    // An exception that gets this far ends the loop, but the clean-up below still runs.
    LogInternalException("2187FCBFCE785C", E);
  }
  // The records it published go with the client.
  FGatewayRoutes.SetLANList(nullptr, nullptr);
  // The clients call back with this object as Self, so they are unsubscribed and released here,
  // before the thread function returns.
  for (TSharedMessageClient* Client : {FRoutingRules.get(), FLANNetworks.get()})
    if (Client != nullptr)
      Client->Unsubscribe();
  FRoutingRules.reset();
  FLANNetworks.reset();
  FTargetStates.reset();
}

namespace
{

// A subscribed client of the list, none without one; the list's current
// items arrive as additions, with a later pass when its manager is slow.
std::unique_ptr<TSharedMessageClient> SubscribedFeed(TSharedListManager* List, TSharedItemNotify Added,
                                                     TSharedItemNotify Removed,
                                                     TSharedItemReplaceNotify Replaced, void* Self)
{
  if (List == nullptr)
    return nullptr;
  auto Client = std::make_unique<TSharedMessageClient>(List);
  // The handlers must be in place before Subscribe, because the items already in the list are
  // delivered as additions.
  Client->SetOnItemAdded(Added, Self);
  Client->SetOnItemRemoved(Removed, Self);
  Client->SetOnItemReplaced(Replaced, Self);
  Client->Subscribe(1000);
  return Client;
}

} // namespace

// Chooses how long the next pass may wait. Without a wake descriptor a Post could not end a wait
// early, so that case takes the short pace too.
int32_t TZebraControl::NextWaitMs() const
{
  // Posted work and the zebra connections end a wait at once; received
  // route blocks and the feeds' messages are looked for at every pass. The
  // short pace serves what waits for time (route buffers, flushed when due
  // and freed when idle; blocks held for their tunnel's record; gateway
  // routes waiting for their record; blocks a receive step had to leave)
  // and keeps a route exchange under way quick.
  if (WakeDescriptor() < 0 || FExchange.TargetBufferCount() > 0 || !FHeldBlocks.empty() ||
      FGatewayRoutes.Waiting() > 0 || FBlocksLeft)
    return ReceivePaceMs;
  return IdleWaitMs;
}

void TZebraControl::SubscribeFeeds()
{
  FRoutingRules =
      SubscribedFeed(FRouteSettings.RoutingRules, &RuleItemAdded, &RuleItemRemoved, &RuleItemReplaced, this);
  // Target states come through a client type of their own, but the order is the same: handlers
  // first, then Subscribe.
  if (FRouteSettings.TargetStates != nullptr)
  {
    FTargetStates = std::make_unique<TInterfaceNotificationClient>(FRouteSettings.TargetStates, false);
    FTargetStates->SetOnInterfaceAdded(&TargetRecordAdded, this);
    FTargetStates->SetOnInterfaceChanged(&TargetRecordReplaced, this);
    FTargetStates->SetOnInterfaceRemoved(&TargetRecordRemoved, this);
    FTargetStates->Subscribe(1000);
  }
  FLANNetworks =
      SubscribedFeed(FRouteSettings.LANNetworks, &LANItemAdded, &LANItemRemoved, &LANItemReplaced, this);
  // Has to follow the creation of the LAN client, whose pointer it passes on; Execute takes it
  // back before that client is released.
  FGatewayRoutes.SetLANList(FRouteSettings.LANNetworks, FLANNetworks.get());
}

// Builds the exchange route of a LAN record; false means that the record yields no route. An
// interface found in the table supplies the index. If none is found, a VPN client record with a
// VLAN gets index 0, and other records keep what ZebraRouteOfLANRecord filled in.
bool TZebraControl::LANNetworkRoute(const TLANRecord& Record, TZebraRoute& Route)
{
  if (!ZebraRouteOfLANRecord(Record, Eth0Record(), LANTargetID(), Route))
    return false;
  // The address goes to the daemons on its interface; the route takes that
  // interface's index when the kernel has it.
  if (const TZebraInterfaceEntry* Interface =
          InterfaceTable().FindInterface(ZebraInterfaceVLANOfLANRecord(Record)))
    Route.InterfaceIndex = uint32_t(Interface->InterfaceIndex);
  else if (Record.Kind == lrVPNClient && Record.VLANId != 0)
    Route.InterfaceIndex = 0;
  return true;
}

void TZebraControl::AddExchangeRoute(const TZebraRoute& Route)
{
  // The table takes over the pooled copy when AddRoute returns true. On false the copy still
  // belongs to this method and goes back to the pool.
  TZebraRoute* Stored = RoutePool().CopyRoute(Route);
  if (!ExchangeTable().AddRoute(Stored))
    RoutePool().FreeRoute(Stored);
}

void TZebraControl::LANNetworkAdded(const TLANRecord& Record)
{
  // The record is converted twice: here for the prefix length that AddAddress needs, and below
  // through LANNetworkRoute, which also sets the interface index.
  TZebraRoute Route{};
  if (!ZebraRouteOfLANRecord(Record, Eth0Record(), LANTargetID(), Route))
    return;
  InterfaceTable().AddAddress(ZebraInterfaceVLANOfLANRecord(Record), Record.Address, Record.LastAddress,
                              Route.PrefixLength);
  if (!LANNetworkRoute(Record, Route))
    return;
  // A missing interface is worth a warning but does not stop the announcement. VPN client records
  // are left out of the warning.
  if (InterfaceTable().FindInterface(ZebraInterfaceVLANOfLANRecord(Record)) == nullptr &&
      Record.Kind != lrVPNClient)
    LogFmt(lsWarning, "[Dynamic Routing] No interface ",
           InterfaceTable().GetInterfaceName(ZebraInterfaceVLANOfLANRecord(Record)), " for LAN network ",
           ZebraNetworkText(Route), ", announced on eth0");
  AddExchangeRoute(Route);
}

void TZebraControl::LANNetworkRemoved(const TLANRecord& Record)
{
  // The route is rebuilt from the record instead of being remembered. InterfaceIndex lies behind
  // the 64 bytes of the route key, so an index that has changed since the addition does not change
  // the key.
  TZebraRoute Route{};
  if (!LANNetworkRoute(Record, Route))
    return;
  InterfaceTable().RemoveAddress(ZebraInterfaceVLANOfLANRecord(Record), Record.Address, Record.LastAddress,
                                 Route.PrefixLength);
  ExchangeTable().DeleteRoute(Route);
}

void TZebraControl::RoutingRuleAdded(const TRuleMatchRecord& Record)
{
  TZebraRoute Route{};
  // A rule that yields no route is passed over here and in RoutingRuleRemoved alike, so the two
  // stay in balance.
  if (ZebraRouteOfRoutingRule(Record, Eth0Record(), Route))
    AddExchangeRoute(Route);
}

void TZebraControl::RoutingRuleRemoved(const TRuleMatchRecord& Record)
{
  TZebraRoute Route{};
  if (ZebraRouteOfRoutingRule(Record, Eth0Record(), Route))
    ExchangeTable().DeleteRoute(Route);
}

namespace
{

// A feed's handler: the record read in place, an exception logged with the
// handler's site code and the pass going on.
template <typename TRecord, typename THandle>
void HandleFeedItem(const void* Item, const char* Code, THandle Handle)
{
  try
  {
    // The bytes are copied into a local record, so TRecord must be trivially copyable and Item
    // need not be aligned for it. Catching here keeps exceptions out of the feed client that made
    // the call.
    TRecord Record;
    std::memcpy(&Record, Item, sizeof(Record));
    Handle(Record);
  }
  catch (const std::exception& E)
  {
    LogInternalException(Code, E);
  }
}

} // namespace

void TZebraControl::LANItemAdded(void* Self, void* Item)
{
  HandleFeedItem<TLANRecord>(Item, "AB0B46CBACFB4691",
                             [Self](const TLANRecord& Record)
                             { static_cast<TZebraControl*>(Self)->LANNetworkAdded(Record); });
}

void TZebraControl::LANItemRemoved(void* Self, void* Item)
{
  HandleFeedItem<TLANRecord>(Item, "AB0B4658C8C1EB185F",
                             [Self](const TLANRecord& Record)
                             { static_cast<TZebraControl*>(Self)->LANNetworkRemoved(Record); });
}

void TZebraControl::LANItemReplaced(void* Self, void* Old, void* New)
{
  // The old record goes first. If both records give the same route key, adding first and deleting
  // afterwards would take the new route away again.
  LANItemRemoved(Self, Old);
  LANItemAdded(Self, New);
}

void TZebraControl::RuleItemAdded(void* Self, void* Item)
{
  HandleFeedItem<TRuleMatchRecord>(Item, "AB0B46CBACFB4692",
                                   [Self](const TRuleMatchRecord& Record)
                                   { static_cast<TZebraControl*>(Self)->RoutingRuleAdded(Record); });
}

void TZebraControl::RuleItemRemoved(void* Self, void* Item)
{
  HandleFeedItem<TRuleMatchRecord>(Item, "AB0B4658C8C1EB1860",
                                   [Self](const TRuleMatchRecord& Record)
                                   { static_cast<TZebraControl*>(Self)->RoutingRuleRemoved(Record); });
}

void TZebraControl::RuleItemReplaced(void* Self, void* Old, void* New)
{
  // Old before new, for the same reason as with LAN items.
  RuleItemRemoved(Self, Old);
  RuleItemAdded(Self, New);
}

void TZebraControl::TargetRecordChanged(const TInterfaceState& Record)
{
  // Attribute 0 is a tunnel and 3 a target that is not one; records with other attributes are
  // ignored.
  if (Record.Attribute != 0 && Record.Attribute != 3)
    return;
  TZebraTargetState State;
  State.Tunnel = Record.Attribute == 0;
  State.Up = Record.State == InterfaceStateUp;
  State.PushRoutes = (Record.Flags & TargetFlagPushRoutes) != 0;
  State.AcceptRoutes = (Record.Flags & TargetFlagAcceptRoutes) != 0;
  TargetStateChanged(Record.InterfaceIndex, State);
}

void TZebraControl::TargetRecordAdded(void* Self, const TInterfaceState* Record)
{
  try
  {
    static_cast<TZebraControl*>(Self)->TargetRecordChanged(*Record);
  }
  catch (const std::exception& E)
  {
    LogInternalException("FBAE89376419801FB", E);
  }
}

void TZebraControl::TargetRecordReplaced(void* Self, const TInterfaceState*, const TInterfaceState* New)
{
  try
  {
    static_cast<TZebraControl*>(Self)->TargetRecordChanged(*New);
  }
  catch (const std::exception& E)
  {
    LogInternalException("AB0B4658C8C15FEB", E);
  }
}

void TZebraControl::TargetRecordRemoved(void* Self, const TInterfaceState* Record)
{
  try
  {
    // Only a tunnel has routes and peer state to take down, so the removal of a record with
    // another attribute has no effect here.
    if (Record->Attribute == 0)
      static_cast<TZebraControl*>(Self)->TargetRemoved(Record->InterfaceIndex);
  }
  catch (const std::exception& E)
  {
    LogInternalException("FBAE89376419801FA", E);
  }
}

// Builds the kernel's form of a route for both installing and removing. A route with ViaTunnel set
// goes to tun0 whatever its InterfaceIndex says; otherwise the index selects eth0 or a name from
// the interface table.
TZebraKernelRoute TZebraControl::FormatKernelRoute(const TZebraRoute& Route) const
{
  std::string Device;
  if (Route.ViaTunnel != 0)
    Device = "tun0";
  else if (int32_t(Route.InterfaceIndex) == Eth0Record().KernelIndex)
    Device = "eth0";
  else
    Device = const_cast<TZebraControl*>(this)->InterfaceTable().GetNameOfIndex(int32_t(Route.InterfaceIndex));
  return MakeZebraKernelRoute(Route.Network, Route.PrefixLength,
                              Route.ViaTunnel == 0 ? &Route.Gateway : nullptr, Route.Metric, Device);
}

// Returns true only when the kernel took the route; DaemonRouteChanged relies on this to decide
// whether peers hear of it.
bool TZebraControl::InstallKernelRoute(const TZebraRoute& Route)
{
  // A route with an all-zero network, such as a default route, is kept out of the kernel,
  // whichever table it comes from.
  if (IsZeroAddress(Route.Network))
  {
    Log(lsInformational, "[Dynamic Routing] " + AddressToStr(Route.Network) + " via " +
                             AddressToStr(Route.Gateway) + " dropped.");
    return false;
  }
  const TZebraKernelRoute Kernel = FormatKernelRoute(Route);
  if (FKernelRoutes.Install(Kernel))
  {
    LogFmt(lsDebug, "[Dynamic Routing] Kernel route added: ", Kernel.Text);
    return true;
  }
  FKernelFailures.Count(": route add ", Kernel.Text);
  return false;
}

bool TZebraControl::RemoveKernelRoute(const TZebraRoute& Route)
{
  // Such a route was never installed, so there is nothing to remove.
  if (IsZeroAddress(Route.Network))
    return false;
  const TZebraKernelRoute Kernel = FormatKernelRoute(Route);
  if (FKernelRoutes.Remove(Kernel))
  {
    LogFmt(lsDebug, "[Dynamic Routing] Kernel route deleted: ", Kernel.Text);
    return true;
  }
  return false;
}

// Decides whether a route may be sent into a tunnel: the target must be a known tunnel that is up
// and pushes routes, and the route must be distributed and not a default route. The comparison of
// target IDs keeps a route from going back to the tunnel it came from.
bool TZebraControl::MayGoToTarget(const TZebraRoute& Route, int32_t TargetID) const
{
  const auto It = FTargets.find(TargetID);
  return It != FTargets.end() && It->second.Tunnel && It->second.PushRoutes && It->second.Up &&
         !IsZeroAddress(Route.Network) && Route.PrefixLength != 0 && Route.Distributed != 0 &&
         Route.TargetID != TargetID;
}

void TZebraControl::AnnounceRouteToPeers(const TZebraRoute& Route, bool Add)
{
  // Goes through the targets in the order in which they became known. Adds and deletes pass the
  // same filter.
  for (int32_t Target : FTargetOrder)
    if (MayGoToTarget(Route, Target))
    {
      if (Add)
        FExchange.QueueRouteAdd(Route, Target);
      else
        FExchange.QueueRouteDelete(Route, Target);
    }
}

void TZebraControl::BestRouteChanged(TRouteTable Table, TZebraRoute& Route, bool Added)
{
  const TRouteTable Other = Table == TRouteTable::Daemon ? TRouteTable::Exchange : TRouteTable::Daemon;
  TZebraRouting& Own = Table == TRouteTable::Daemon ? DaemonTable() : ExchangeTable();
  TZebraRouting& OtherTable = Table == TRouteTable::Daemon ? ExchangeTable() : DaemonTable();
  auto Apply = [this](TRouteTable In, TZebraRoute& Changed, bool Add)
  {
    if (In == TRouteTable::Daemon)
      DaemonRouteChanged(Changed, Add);
    else if (Add)
      ExchangeRouteAdded(Changed);
    else
      ExchangeRouteRemoved(Changed);
  };
  try
  {
    const T192BitKey Key = ZebraPrefixKey(Route);
    const auto It = FShadowed.find(Key);
    // Waiting means that this table is the shadowed one, so its changes must not reach the kernel
    // or the peers.
    const bool Waiting = It != FShadowed.end() && It->second == Table;
    if (Added)
    {
      if (Waiting)
        return;
      // No entry yet, but the other table already has the prefix: whoever came first stays in
      // force and this table starts to wait.
      if (It == FShadowed.end() && OtherTable.ContainsPrefix(Route))
      {
        FShadowed.emplace(Key, Table);
        return;
      }
      // Reached when the prefix is in this table alone, or when the entry names the other table as
      // the waiting one.
      Apply(Table, Route, true);
      return;
    }
    // A removed event after the prefix's last route: the prefix is gone.
    const bool Gone = !Own.ContainsPrefix(Route);
    if (Waiting)
    {
      // The waiting table has lost its last route, so the prefix is no longer contested. Nothing
      // was applied for it, so there is nothing to undo.
      if (Gone)
        FShadowed.erase(It);
      return;
    }
    // The old route is withdrawn before the other table's route goes in below. The iterator is
    // used again after this call, so nothing called from here may erase the entry.
    Apply(Table, Route, false);
    // While this table has another route for the prefix it stays in force, and the other table
    // goes on waiting.
    if (!Gone || It == FShadowed.end())
      return;
    // Erased before the other table's route is applied, so IsInForce already holds for that table.
    FShadowed.erase(It);
    TZebraRoute Best{};
    if (OtherTable.FindBestRoute(Route, Best))
      Apply(Other, Best, true);
  }
  catch (const std::exception& E)
  {
    LogInternalException(Added ? "FE2FB765BFAFB3" : "FE2FB765A2AFB3", E);
  }
}

// True unless this table is the one waiting for the prefix. QueueAllRoutesFor uses it so that a
// tunnel coming up gets the same choice of routes that BestRouteChanged has applied.
bool TZebraControl::IsInForce(TRouteTable Table, const TZebraRoute& Route)
{
  const auto It = FShadowed.find(ZebraPrefixKey(Route));
  return It == FShadowed.end() || It->second != Table;
}

void TZebraControl::DaemonRouteChanged(TZebraRoute& Route, bool Added)
{
  try
  {
    const bool InKernel = Added ? InstallKernelRoute(Route) : RemoveKernelRoute(Route);
    // Peers hear of a daemon route only if the kernel change succeeded, so a route the kernel
    // refused is not offered to them.
    if (InKernel && Route.Distributed != 0)
      AnnounceRouteToPeers(Route, Added);
    // This does not depend on the kernel's answer: an IPv4 route with a gateway is passed on even
    // when the kernel call returned false.
    if (IsIPv4ZebraRoute(Route) && !IsZeroAddress(Route.Gateway))
    {
      FGatewayRoutes.RouteChanged(Route, Added);
      if (OnDaemonGatewayRoute)
        OnDaemonGatewayRoute(Route, Added);
    }
  }
  catch (const std::exception& E)
  {
    LogInternalException(Added ? "FE2FB765BFAFB2" : "FE2FB765A2AFB2", E);
  }
}

void TZebraControl::ExchangeRouteAdded(TZebraRoute& Route)
{
  // Unlike daemon routes, these are announced without waiting for the kernel. Routes learnt from a
  // peer are marked as distributed too, so they go on to other tunnels; MayGoToTarget leaves out
  // the one they came from.
  if (Route.Distributed != 0)
    AnnounceRouteToPeers(Route, true);
  // What follows is for routes that lead into a tunnel; others are announced but get no kernel
  // route from here.
  if (Route.ViaTunnel == 0)
    return;
  InstallKernelRoute(Route);
  if (FLearnt != nullptr)
    FLearnt->RouteChanged(Route, true);
  if (OnPeerRoute)
    OnPeerRoute(Route, true);
}

void TZebraControl::ExchangeRouteRemoved(TZebraRoute& Route)
{
  // The steps mirror ExchangeRouteAdded, so whatever it passed on for a route is withdrawn in the
  // same places.
  if (Route.Distributed != 0)
    AnnounceRouteToPeers(Route, false);
  if (Route.ViaTunnel == 0)
    return;
  RemoveKernelRoute(Route);
  if (FLearnt != nullptr)
    FLearnt->RouteChanged(Route, false);
  if (OnPeerRoute)
    OnPeerRoute(Route, false);
}

std::string TZebraControl::TargetName(int32_t TargetID) const
{
  if (FRouteSettings.Base.Registry != nullptr)
  {
    std::string Name = FRouteSettings.Base.Registry->GetTargetName(TargetID);
    if (!Name.empty())
      return Name;
  }
  // Log lines fall back to the number when there is no registry or it has no name for the target.
  return std::to_string(TargetID);
}

int32_t TZebraControl::PeerRouteCount(int32_t TargetID) const
{
  const auto It = FPeerRoutes.find(TargetID);
  return It == FPeerRoutes.end() ? 0 : It->second;
}

// Turns a block of entries from a tunnel peer into exchange routes, or removes them. An unknown
// tunnel's block is held if there is room; if not, or if the tunnel may not send routes, the whole
// block is refused. Entries are then judged one by one, so a bad one does not cost the others.
void TZebraControl::PeerRoutesReceived(uint8_t Subtype, int32_t Source, uint16_t Version,
                                       const TRouteBlockView& Block)
{
  try
  {
    const auto It = FTargets.find(Source);
    if (It == FTargets.end() && HoldRouteBlock(Subtype, Source, Version, Block))
      return;
    if (It == FTargets.end() || !It->second.AcceptRoutes)
    {
      LogRefusedRoutes(Source, Block.Count);
      return;
    }
    const bool Add = Subtype == rbIPv4Add || Subtype == rbIPv6Add;
    // This reference stays in use for the whole loop, so nothing called from the loop may erase
    // this target from FPeerRoutes.
    int32_t& Count = FPeerRoutes[Source];
    for (uint32_t i = 0; i < Block.Count; ++i)
    {
      TRouteBlockEntry Entry{};
      if (!ReadRouteBlockEntry(Block, i, Entry))
      {
        FBadEntries.Count(" (", TargetName(Source), ")");
        continue;
      }
      // A default route from a peer is dropped whether it shows as a zero network or as prefix
      // length 0.
      if (IsZeroAddress(Entry.Network) || Entry.PrefixLength == 0)
      {
        FPeerRouteLines.Write(
            FormatLogPieces("[VPN] [", TargetName(Source), "] Dropped default route from remote side!"));
        continue;
      }
      // Starts from zeros because the fields not set below, the zero block among them, are
      // compared as part of the route key.
      TZebraRoute Route{};
      Route.Network = Entry.Network;
      Route.PrefixLength = Entry.PrefixLength;
      Route.RouteType = zrCorvalin;
      Route.Distributed = ZebraDistributed;
      Route.SAFI = 1;
      Route.TargetID = Source;
      Route.ViaTunnel = ZebraViaTunnel;
      Route.VLANID = Entry.VLANID;
      if (!Block.IPv6)
      {
        // Gateway, Metric and Distance all lie inside the route key. A delete therefore has to
        // arrive at the same values as the add did, which is why both are built by this same code.
        SetZebraIPv4Value(Route.Gateway, Eth0Record().IPv4Address);
        // With version 2 or later a metric of 20 is stored as 25 and the distance is taken over;
        // an older version gives a fixed metric of 5 and distance 1.
        Route.Metric = Version >= 2 ? PeerMetric(Entry.Metric) : 5;
        Route.Distance = Version >= 2 ? Entry.Distance : 1;
        Route.Family = 2;
        if (FPeerRouteLines.Allow())
          Log(lsInformational, FormatLogPieces("[VPN] [", TargetName(Source),
                                               Add ? "] Remote side reported network: "
                                                   : "] Remote side reported to delete network: ",
                                               ZebraNetworkText(Route)) +
                                   (Route.VLANID != 0 ? " VLAN " + std::to_string(Route.VLANID) : ""));
      }
      else
      {
        Route.Gateway = Eth0Record().IPv6Address;
        // IPv6 entries get this fixed metric in each version, and their distance stays 0.
        Route.Metric = 5;
        Route.Family = 10;
      }
      if (Add)
      {
        // Checked before the table is asked, so at the limit even a route that is already there is
        // skipped. Deletes are not held back by it.
        if (Count >= FRouteSettings.MaxRoutesPerTunnel)
        {
          if (!FLimitLogged[Source])
            LogFmt(lsWarning, "[VPN] [", TargetName(Source), "] Route limit of ",
                   FRouteSettings.MaxRoutesPerTunnel,
                   " routes reached, further routes from this tunnel are dropped");
          // Keeps the warning to one per tunnel until a route is deleted or the tunnel's routes
          // are dropped.
          FLimitLogged[Source] = true;
          continue;
        }
        // Only a route the table accepted is counted; a rejected copy goes back to the pool and
        // leaves the count alone.
        TZebraRoute* Stored = RoutePool().CopyRoute(Route);
        if (ExchangeTable().AddRoute(Stored))
          ++Count;
        else
          RoutePool().FreeRoute(Stored);
      }
      else if (ExchangeTable().DeleteRoute(Route) && Count > 0)
      {
        // A delete that succeeds makes room under the limit, so reaching it again is worth a new
        // warning.
        --Count;
        FLimitLogged[Source] = false;
      }
    }
  }
  catch (const std::exception& E)
  {
    LogInternalException(Block.IPv6 ? "AF0B98CC8C15499" : "AF0B98CC8C1548", E);
  }
}

// Gives a tunnel that has just come up the routes already in force. Works on pooled copies, and
// each of them is freed in the loop whether it was queued or not.
void TZebraControl::QueueAllRoutesFor(int32_t TargetID)
{
  std::vector<TZebraRoute*> Copies;
  ExchangeTable().CopyBestRoutes(Copies, nullptr, RoutePool());
  // Marks where the exchange copies end. With 3 exchange and 2 daemon routes, indexes 0 to 2 are
  // checked against the exchange table and 3 and 4 against the daemon table.
  const size_t FromExchange = Copies.size();
  DaemonTable().CopyBestRoutes(Copies, nullptr, RoutePool());
  for (size_t i = 0; i < Copies.size(); ++i)
  {
    TZebraRoute& Route = *Copies[i];
    if (MayGoToTarget(Route, TargetID) &&
        IsInForce(i < FromExchange ? TRouteTable::Exchange : TRouteTable::Daemon, Route))
      FExchange.QueueRouteAdd(Route, TargetID);
    RoutePool().FreeRoute(&Route);
  }
}

void TZebraControl::DropTunnelRoutes(int32_t TargetID)
{
  ExchangeTable().DeleteTunnelRoutesOfTarget(TargetID);
  // The count and the warning flag belong to the routes just deleted; a tunnel that comes back
  // starts again from zero.
  FPeerRoutes.erase(TargetID);
  FLimitLogged.erase(TargetID);
}

void TZebraControl::LogRefusedRoutes(int32_t Source, uint32_t Count)
{
  LogFmt(lsWarning, "[VPN] [", TargetName(Source), "] Dropped ", Count,
         " route(s), we are not allowed to accept routes from this tunnel!");
}

// Keeps a block from a tunnel that has no state yet. A false result means that the block cannot be
// kept, and the caller then refuses it.
bool TZebraControl::HoldRouteBlock(uint8_t Subtype, int32_t Source, uint16_t Version,
                                   const TRouteBlockView& Block)
{
  // Widened before multiplying, so the product is formed in size_t.
  const size_t Size = size_t(Block.Count) * Block.EntrySize;
  if (Block.Entries == nullptr && Size != 0)
    return false;
  // Both the number of blocks and their total size are limited, so unknown tunnels cannot make the
  // queue grow without end.
  if (FHeldBlocks.size() >= UnknownTargetHoldBlocks || FHeldBytes + Size > UnknownTargetHoldBytes)
    return false;
  THeldRouteBlock& Held = FHeldBlocks.emplace_back();
  Held.Subtype = Subtype;
  Held.Source = Source;
  Held.Version = Version;
  // The block is a view of bytes owned elsewhere, so they are copied and the stored view is
  // pointed at the copy.
  Held.Bytes.assign(Block.Entries, Block.Entries + Size);
  Held.View = Block;
  Held.View.Entries = Held.Bytes.data();
  Held.ArrivedMs = Clock().Milliseconds();
  FHeldBytes += Size;
  return true;
}

void TZebraControl::ReplayHeldRouteBlocks(int32_t TargetID)
{
  if (FHeldBlocks.empty())
    return;
  // The tunnel's blocks are taken out of the queue before the first one is replayed, because
  // PeerRoutesReceived can itself add to FHeldBlocks.
  std::deque<THeldRouteBlock> Mine;
  for (auto It = FHeldBlocks.begin(); It != FHeldBlocks.end();)
  {
    if (It->Source != TargetID)
    {
      ++It;
      continue;
    }
    // Must come before the move, which leaves the vector's size unspecified.
    FHeldBytes -= It->Bytes.size();
    Mine.push_back(std::move(*It));
    It = FHeldBlocks.erase(It);
  }
  // In arrival order, now that the tunnel is known: accepted or refused as
  // if they had come just now.
  for (THeldRouteBlock& Held : Mine)
  {
    // The element was moved since the view was set, so the view is pointed at the bytes where they
    // are now.
    Held.View.Entries = Held.Bytes.data();
    PeerRoutesReceived(Held.Subtype, Held.Source, Held.Version, Held.View);
  }
}

void TZebraControl::ExpireHeldRouteBlocks()
{
  const int64_t Now = Clock().Milliseconds();
  // Blocks are appended as they arrive, so the oldest is at the front and the loop can stop at the
  // first one that is still within its time.
  while (!FHeldBlocks.empty() && Now - FHeldBlocks.front().ArrivedMs >= UnknownTargetHoldMs)
  {
    const THeldRouteBlock& Held = FHeldBlocks.front();
    // The reference dies with pop_front, so both the log line and the byte count come first.
    LogRefusedRoutes(Held.Source, Held.View.Count);
    FHeldBytes -= Held.Bytes.size();
    FHeldBlocks.pop_front();
  }
}

// Works by comparing the old state with the new one: coming up sends the tunnel the routes in
// force, going down drops what it taught us. Repeating the same state does neither.
void TZebraControl::TargetStateChanged(int32_t TargetID, const TZebraTargetState& State)
{
  auto It = FTargets.find(TargetID);
  const bool Known = It != FTargets.end();
  // An unknown target counts as having been down, so a first record that says up is handled as
  // coming up.
  const TZebraTargetState Old = Known ? It->second : TZebraTargetState{State.Tunnel, false, false, false};
  if (!Known)
    FTargetOrder.push_back(TargetID);
  // Stored before anything below runs, because MayGoToTarget and PeerRoutesReceived look the
  // target up in FTargets.
  FTargets[TargetID] = State;
  // A target that is not a tunnel has no peer. Its coming up may mean that the kernel's interface
  // indexes have changed, so they are read again.
  if (!State.Tunnel)
  {
    if (State.Up && !Old.Up)
      InterfaceTable().RefreshInterfaceIndexes();
    return;
  }
  if (State.Up && !Old.Up && State.PushRoutes)
    QueueAllRoutesFor(TargetID);
  else if (!State.Up && Old.Up)
    DropTunnelRoutes(TargetID);
  SetTargetUp(TargetID, State.Up);
  // Last, so that held blocks are replayed against a target that is fully set up. This is needed
  // only once, since blocks are held just while the target is unknown.
  if (!Known)
    ReplayHeldRouteBlocks(TargetID);
}

void TZebraControl::TargetRemoved(int32_t TargetID)
{
  if (FTargets.erase(TargetID) == 0)
    return;
  // Keeps FTargetOrder in step with FTargets; a leftover ID would be listed twice once the target
  // came back.
  FTargetOrder.erase(std::remove(FTargetOrder.begin(), FTargetOrder.end(), TargetID), FTargetOrder.end());
  DropTunnelRoutes(TargetID);
  SetTargetUp(TargetID, false);
}

// Adds or removes a default route in the exchange table with the LAN address as gateway. Repeating
// the current setting changes nothing.
void TZebraControl::ApplyAdvertiseDefaultRoute(bool Advertise)
{
  if (Advertise == FAdvertiseDefault)
    return;
  // The setting is remembered even when the LAN address is empty or cannot be parsed and no route
  // results.
  FAdvertiseDefault = Advertise;
  if (FRouteSettings.LANAddress.empty())
    return;
  // Network and PrefixLength stay zero, which makes this the default route. MayGoToTarget keeps it
  // away from tunnels, and with ViaTunnel 0 ExchangeRouteAdded does not install it in the kernel.
  TZebraRoute Route{};
  if (!StrToAddress(FRouteSettings.LANAddress, Route.Gateway))
    return;
  Route.Family = IsIPv4Address(Route.Gateway) ? 2 : 10;
  Route.InterfaceIndex = uint32_t(Eth0Record().KernelIndex);
  Route.RouteType = zrCorvalin;
  Route.SAFI = 1;
  Route.Distributed = ZebraDistributed;
  Route.TargetID = LANTargetID();
  if (Advertise)
  {
    TZebraRoute* Stored = RoutePool().CopyRoute(Route);
    if (!ExchangeTable().AddRoute(Stored))
      RoutePool().FreeRoute(Stored);
  }
  else
    ExchangeTable().DeleteRoute(Route);
}

} // namespace corvalin
