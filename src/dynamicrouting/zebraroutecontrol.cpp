#include "dynamicrouting/zebraroutecontrol.h"

#include "dynamicrouting/zebraroutetypes.h"
#include "foundation/interfacenotification.h"
#include "foundation/log.h"
#include "routingcore/routeregistry.h"

#include <algorithm>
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
  return Metric > std::numeric_limits<uint32_t>::max() - 5 ? std::numeric_limits<uint32_t>::max()
                                                           : Metric + 5;
}

} // namespace

TZebraControl::TZebraControl(TZebraRouteControlSettings Settings)
    : TBasicZebraControl(Settings.Base), FRouteSettings(std::move(Settings)),
      FOwnRoad(FRouteSettings.KernelRoutes == nullptr ? std::make_unique<TNetlinkKernelRoutes>() : nullptr),
      FKernelRoutes(FRouteSettings.KernelRoutes != nullptr ? *FRouteSettings.KernelRoutes : *FOwnRoad),
      FExchange(FRouteSettings.Protocols, Clock()),
      FPeerRouteLines("[VPN]", Clock(), 200, 1000, lsInformational),
      FBadEntries("[VPN] Dropped route entries with a prefix longer than the address", Clock(), 1, 10000),
      FKernelFailures("[Dynamic Routing] Failed to change kernel route", Clock(), 10, 1000)
{
  DaemonTable().SetOnBestRouteAdded([this](TZebraRoute& Route) { DaemonRouteChanged(Route, true); });
  DaemonTable().SetOnBestRouteRemoved([this](TZebraRoute& Route) { DaemonRouteChanged(Route, false); });
  ExchangeTable().SetOnBestRouteAdded([this](TZebraRoute& Route) { ExchangeRouteAdded(Route); });
  ExchangeTable().SetOnBestRouteRemoved([this](TZebraRoute& Route) { ExchangeRouteRemoved(Route); });
  auto Received = [this](uint8_t Subtype, int32_t Source, uint16_t Version, const TRouteBlockView& Block)
  { PeerRoutesReceived(Subtype, Source, Version, Block); };
  FExchange.OnIPv4RoutesReceived = Received;
  FExchange.OnIPv6RoutesReceived = Received;
}

TZebraControl::~TZebraControl()
{
  Terminate();
  WaitFor();
  // The tables go without events; the kernel must not keep what we put there.
  DaemonTable().SetOnBestRouteAdded(nullptr);
  DaemonTable().SetOnBestRouteRemoved(nullptr);
  ExchangeTable().SetOnBestRouteAdded(nullptr);
  ExchangeTable().SetOnBestRouteRemoved(nullptr);
  FKernelRoutes.RemoveAll();
}

void TZebraControl::Post(std::function<void()> Work)
{
  TLockGuard Guard(FPostLock);
  FPosted.push_back(std::move(Work));
}

void TZebraControl::SetAdvertiseDefaultRoute(bool Advertise)
{
  Post([this, Advertise] { ApplyAdvertiseDefaultRoute(Advertise); });
}

void TZebraControl::PostTargetState(int32_t TargetID, TZebraTargetState State)
{
  Post([this, TargetID, State] { TargetStateChanged(TargetID, State); });
}

void TZebraControl::RunPosted()
{
  {
    TLockGuard Guard(FPostLock);
    FRunning.swap(FPosted);
  }
  for (auto& Work : FRunning)
    try
    {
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
  PollClients(WaitMs);
  RunPosted();
  FExchange.Housekeeping();
  FExchange.ReceiveRouteBlocks(0);
}

void TZebraControl::Execute()
{
  SetStarted();
  try
  {
    if (FRouteSettings.TargetStates != nullptr)
    {
      FTargetStates = std::make_unique<TInterfaceNotificationClient>(FRouteSettings.TargetStates, false);
      FTargetStates->SetOnInterfaceAdded(&TargetRecordAdded, this);
      FTargetStates->SetOnInterfaceChanged(&TargetRecordReplaced, this);
      FTargetStates->SetOnInterfaceRemoved(&TargetRecordRemoved, this);
      // The current records arrive with a later pass when the manager is slow.
      FTargetStates->Subscribe(1000);
    }
    while (!Terminated())
    {
      if (FTargetStates != nullptr)
        FTargetStates->ProcessIncoming();
      RunPass(ReceivePaceMs);
    }
  }
  catch (const std::exception& E)
  {
    LogInternalException("2187FCBFCE785C", E);
  }
  FTargetStates.reset();
}

void TZebraControl::TargetRecordChanged(const TInterfaceState& Record)
{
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
    if (Record->Attribute == 0)
      static_cast<TZebraControl*>(Self)->TargetRemoved(Record->InterfaceIndex);
  }
  catch (const std::exception& E)
  {
    LogInternalException("FBAE89376419801FA", E);
  }
}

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

bool TZebraControl::InstallKernelRoute(const TZebraRoute& Route)
{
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

bool TZebraControl::MayGoToTarget(const TZebraRoute& Route, int32_t TargetID) const
{
  const auto It = FTargets.find(TargetID);
  return It != FTargets.end() && It->second.Tunnel && It->second.PushRoutes && It->second.Up &&
         !IsZeroAddress(Route.Network) && Route.PrefixLength != 0 && Route.Distributed != 0 &&
         Route.TargetID != TargetID;
}

void TZebraControl::AnnounceRouteToPeers(const TZebraRoute& Route, bool Add)
{
  for (int32_t Target : FTargetOrder)
    if (MayGoToTarget(Route, Target))
    {
      if (Add)
        FExchange.QueueRouteAdd(Route, Target);
      else
        FExchange.QueueRouteDelete(Route, Target);
    }
}

void TZebraControl::DaemonRouteChanged(TZebraRoute& Route, bool Added)
{
  try
  {
    if (ExchangeTable().ContainsPrefix(Route))
      return;
    const bool InKernel = Added ? InstallKernelRoute(Route) : RemoveKernelRoute(Route);
    if (InKernel && Route.Distributed != 0)
      AnnounceRouteToPeers(Route, Added);
    if (IsIPv4ZebraRoute(Route) && !IsZeroAddress(Route.Gateway) && OnDaemonGatewayRoute)
      OnDaemonGatewayRoute(Route, Added);
  }
  catch (const std::exception& E)
  {
    LogInternalException(Added ? "FE2FB765BFAFB2" : "FE2FB765A2AFB2", E);
  }
}

void TZebraControl::ExchangeRouteAdded(TZebraRoute& Route)
{
  if (DaemonTable().ContainsPrefix(Route))
    return;
  if (Route.Distributed != 0)
    AnnounceRouteToPeers(Route, true);
  if (Route.ViaTunnel == 0)
    return;
  InstallKernelRoute(Route);
  if (OnPeerRoute)
    OnPeerRoute(Route, true);
}

void TZebraControl::ExchangeRouteRemoved(TZebraRoute& Route)
{
  if (Route.Distributed != 0)
    AnnounceRouteToPeers(Route, false);
  if (Route.ViaTunnel == 0)
    return;
  RemoveKernelRoute(Route);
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
  return std::to_string(TargetID);
}

int32_t TZebraControl::PeerRouteCount(int32_t TargetID) const
{
  const auto It = FPeerRoutes.find(TargetID);
  return It == FPeerRoutes.end() ? 0 : It->second;
}

void TZebraControl::PeerRoutesReceived(uint8_t Subtype, int32_t Source, uint16_t Version,
                                       const TRouteBlockView& Block)
{
  try
  {
    const auto It = FTargets.find(Source);
    if (It == FTargets.end() || !It->second.AcceptRoutes)
    {
      LogFmt(lsWarning, "[VPN] [", TargetName(Source), "] Dropped ", Block.Count,
             " route(s), we are not allowed to accept routes from this tunnel!");
      return;
    }
    const bool Add = Subtype == rbIPv4Add || Subtype == rbIPv6Add;
    int32_t& Count = FPeerRoutes[Source];
    for (uint32_t i = 0; i < Block.Count; ++i)
    {
      TRouteBlockEntry Entry{};
      if (!ReadRouteBlockEntry(Block, i, Entry))
      {
        FBadEntries.Count(" (", TargetName(Source), ")");
        continue;
      }
      if (IsZeroAddress(Entry.Network) || Entry.PrefixLength == 0)
      {
        FPeerRouteLines.Write(
            FormatLogPieces("[VPN] [", TargetName(Source), "] Dropped default route from remote side!"));
        continue;
      }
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
        SetZebraIPv4Value(Route.Gateway, Eth0Record().IPv4Address);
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
        Route.Metric = 5;
        Route.Family = 10;
      }
      if (Add)
      {
        if (Count >= FRouteSettings.MaxRoutesPerTunnel)
        {
          if (!FLimitLogged[Source])
            LogFmt(lsWarning, "[VPN] [", TargetName(Source), "] Route limit of ",
                   FRouteSettings.MaxRoutesPerTunnel,
                   " routes reached, further routes from this tunnel are dropped");
          FLimitLogged[Source] = true;
          continue;
        }
        TZebraRoute* Stored = RoutePool().CopyRoute(Route);
        if (ExchangeTable().AddRoute(Stored))
          ++Count;
        else
          RoutePool().FreeRoute(Stored);
      }
      else if (ExchangeTable().DeleteRoute(Route) && Count > 0)
      {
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

void TZebraControl::QueueAllRoutesFor(int32_t TargetID)
{
  std::vector<TZebraRoute*> Copies;
  ExchangeTable().CopyBestRoutes(Copies, nullptr, RoutePool());
  const size_t FromExchange = Copies.size();
  DaemonTable().CopyBestRoutes(Copies, nullptr, RoutePool());
  for (size_t i = 0; i < Copies.size(); ++i)
  {
    TZebraRoute& Route = *Copies[i];
    if (MayGoToTarget(Route, TargetID) && (i < FromExchange || !ExchangeTable().ContainsPrefix(Route)))
      FExchange.QueueRouteAdd(Route, TargetID);
    RoutePool().FreeRoute(&Route);
  }
}

void TZebraControl::DropTunnelRoutes(int32_t TargetID)
{
  ExchangeTable().DeleteTunnelRoutesOfTarget(TargetID);
  FPeerRoutes.erase(TargetID);
  FLimitLogged.erase(TargetID);
}

void TZebraControl::TargetStateChanged(int32_t TargetID, const TZebraTargetState& State)
{
  auto It = FTargets.find(TargetID);
  const bool Known = It != FTargets.end();
  const TZebraTargetState Old = Known ? It->second : TZebraTargetState{State.Tunnel, false, false, false};
  if (!Known)
    FTargetOrder.push_back(TargetID);
  FTargets[TargetID] = State;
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
}

void TZebraControl::TargetRemoved(int32_t TargetID)
{
  if (FTargets.erase(TargetID) == 0)
    return;
  FTargetOrder.erase(std::remove(FTargetOrder.begin(), FTargetOrder.end(), TargetID), FTargetOrder.end());
  DropTunnelRoutes(TargetID);
  SetTargetUp(TargetID, false);
}

void TZebraControl::ApplyAdvertiseDefaultRoute(bool Advertise)
{
  if (Advertise == FAdvertiseDefault)
    return;
  FAdvertiseDefault = Advertise;
  if (FRouteSettings.LANAddress.empty())
    return;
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
