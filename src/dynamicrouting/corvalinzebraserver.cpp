/*
 * Keeps one daemon's picture of the routes in step with the two tables of the control.
 * FAnnouncedRoutes records what the daemon has been sent; the two send methods maintain it, and
 * the stages consult it to decide between announcing, withdrawing and doing nothing. Change
 * counters remembered from the last pass let a stage return early when nothing moved. Stage 3
 * walks the copies that stage 1 fetched, so the stages have to run in this order. A failed send
 * sets FSyncFailed, which stops the remaining work of the pass.
 */
#include "dynamicrouting/corvalinzebraserver.h"

#include "dynamicrouting/zebracontrol.h"
#include "dynamicrouting/zebramessages.h"
#include "dynamicrouting/zebrarouting.h"
#include "foundation/log.h"

#include <exception>

namespace corvalin
{

TCorvalinZebraServer::TCorvalinZebraServer(std::unique_ptr<TTCPSocket> Socket, IZebraControl& Control)
    : TZebraServer(std::move(Socket), Control)
{
  // The handlers keep a reference to the daemon table, so the table must outlive this connection.
  TZebraRouting& Daemons = Control.DaemonTable();
  OnRouteAdd = [&Daemons](TZebraRoute* Route) { return Daemons.AddRoute(Route); };
  OnRouteDelete = [&Daemons](const TZebraRoute& Route) { return Daemons.DeleteRoute(Route); };
}

TCorvalinZebraServer::~TCorvalinZebraServer()
{
  // Both containers hold plain pointers into the route pool, so the copies must be handed back
  // here. Nothing is withdrawn from the daemon.
  FreeExchangeRoutes(FExchangeRoutes);
  for (auto& Announced : FAnnouncedRoutes)
    Control().RoutePool().FreeRoute(Announced.second);
}

void TCorvalinZebraServer::FreeExchangeRoutes(std::vector<TZebraRoute*>& Routes)
{
  for (TZebraRoute* Route : Routes)
    Control().RoutePool().FreeRoute(Route);
  Routes.clear();
}

bool TCorvalinZebraServer::IsAnnounced(const TZebraRoute& Route) const
{
  return FAnnouncedRoutes.count(ZebraRouteKey(Route)) != 0;
}

bool TCorvalinZebraServer::SendRouteAdd(const TZebraRoute& Route)
{
  // The message goes first: when it fails, the records still describe what the daemon really has.
  if (!SendRouteAddMessage(Route))
    return false;
  const T512BitKey Key = ZebraRouteKey(Route);
  // A repeated announcement is sent again but recorded once, otherwise the count per type would
  // drift and a second copy would be lost.
  if (FAnnouncedRoutes.count(Key) != 0)
    return true;
  TZebraRoute* Copy = Control().RoutePool().CopyRoute(Route);
  try
  {
    // Until emplace succeeds the map does not own the copy, so an exception has to return it to
    // the pool.
    FAnnouncedRoutes.emplace(Key, Copy);
  }
  catch (...)
  {
    Control().RoutePool().FreeRoute(Copy);
    throw;
  }
  ++FAnnouncedOfType[Route.RouteType % ZebraRouteTypeCount];
  return true;
}

bool TCorvalinZebraServer::SendRouteDelete(const TZebraRoute& Route)
{
  if (!SendRouteDeleteMessage(Route))
    return false;
  const auto At = FAnnouncedRoutes.find(ZebraRouteKey(Route));
  if (At != FAnnouncedRoutes.end())
  {
    // The type is read from the stored copy, so the counter lowered is the one SendRouteAdd
    // raised.
    --FAnnouncedOfType[At->second->RouteType % ZebraRouteTypeCount];
    Control().RoutePool().FreeRoute(At->second);
    FAnnouncedRoutes.erase(At);
  }
  return true;
}

bool TCorvalinZebraServer::Failed(const char* Text)
{
  Log(lsError, ConnectionPrefix() + Text);
  FSyncFailed = true;
  return false;
}

// Each stage has its own try block: an exception is logged and the next stage still runs, whereas
// a failed send ends the pass.
void TCorvalinZebraServer::SyncRedistributedRoutes()
{
  FSyncFailed = false;
  bool ExchangeChanged = false;
  try
  {
    ExchangeChanged = RefreshExchangeRoutes();
  }
  catch (const std::exception& E)
  {
    LogInternalException("FE232321386FAAB2", E);
  }
  if (FSyncFailed)
    return;
  try
  {
    SyncDaemonRoutes();
  }
  catch (const std::exception& E)
  {
    LogInternalException("FE23232345276AAB2", E);
  }
  if (FSyncFailed)
    return;
  try
  {
    // Stage 3 keeps its own redistribution counter because stage 2 has by now updated the other
    // one, and a shared counter would hide the change.
    if (ExchangeChanged || Control().TargetChangeCount() != FSeenTargetChangeCount ||
        RedistributionChangeCount() != FSeenRedistributionOfTargets)
      SyncTargetStates();
  }
  catch (const std::exception& E)
  {
    LogInternalException("FDAA4F6BDB432871", E);
  }
}

// Stage 1: true when the copy of the exchange routes was replaced.
bool TCorvalinZebraServer::RefreshExchangeRoutes()
{
  TZebraRouting& Exchange = Control().ExchangeTable();
  // When type 3 is not asked for, the change count is not noted, so a table change from that time
  // is still noticed once the daemon asks.
  if (Exchange.ChangeCount() == FSeenExchangeChangeCount || !IsRedistributed(zrCorvalin))
    return false;
  FSeenExchangeChangeCount = Exchange.ChangeCount();
  std::vector<TZebraRoute*> Fresh;
  T512BitDictionary FreshKeys;
  Exchange.CopyBestRoutes(Fresh, &FreshKeys, Control().RoutePool());
  // Withdrawals need the old copies, so these are freed only afterwards. A failed send just leaves
  // the loop, so that the fresh copies still find their owner.
  for (const TZebraRoute* Old : FExchangeRoutes)
    if (Old->Distributed != 0 && FreshKeys.Find(ZebraRouteKey(*Old)) == nullptr && IsAnnounced(*Old) &&
        !SendRouteDelete(*Old))
    {
      Failed(" Could not sent delete route. Error: #1");
      break;
    }
  FreeExchangeRoutes(FExchangeRoutes);
  FExchangeRoutes = std::move(Fresh);
  return true;
}

// Stage 2.
void TCorvalinZebraServer::SyncDaemonRoutes()
{
  TZebraRouting& Daemons = Control().DaemonTable();
  // Read before the work and stored after it: a change arriving in between raises the count again
  // and is seen at the next pass. After a failure the old counters stay, so the stage is repeated.
  const uint32_t Changes = Daemons.ChangeCount();
  if (RedistributionChangeCount() == FSeenRedistributionChangeCount && Changes == FSeenDaemonChangeCount)
    return;
  // With the same redistribution set, the changes since the last look are
  // enough while the table's journal still holds them all.
  std::vector<TZebraRouteChange> Journal;
  if (RedistributionChangeCount() == FSeenRedistributionChangeCount &&
      Daemons.CopyChangesSince(FSeenDaemonChangeCount, Journal))
    FollowDaemonChanges(Journal);
  else
    CompareDaemonRoutes();
  if (FSyncFailed)
    return;
  FSeenDaemonChangeCount = Changes;
  FSeenRedistributionChangeCount = RedistributionChangeCount();
}

bool TCorvalinZebraServer::IsOtherDaemonsType(int32_t RouteType) const
{
  // Stages 1 and 3 handle type 3, and the client's own type would send the daemon its own routes
  // back.
  return RouteType != zrCorvalin && RouteType != ClientRouteType();
}

// Replays the changes in journal order. The IsAnnounced tests make a replay after a partly
// finished pass harmless, since changes already sent are skipped.
void TCorvalinZebraServer::FollowDaemonChanges(const std::vector<TZebraRouteChange>& Journal)
{
  for (const TZebraRouteChange& Change : Journal)
  {
    const TZebraRoute& Route = Change.Route;
    if (!IsOtherDaemonsType(Route.RouteType))
      continue;
    if (Change.Added)
    {
      if (IsRedistributed(Route.RouteType) && !IsAnnounced(Route) && IsSendableZebraRoute(Route) &&
          !SendRouteAdd(Route))
        return void(Failed(" Could not sent route. Error: #3"));
    }
    else if (IsAnnounced(Route) && !SendRouteDelete(Route))
      return void(Failed(" Could not sent delete route. Error: #2"));
  }
}

void TCorvalinZebraServer::CompareDaemonRoutes()
{
  TZebraRouting& Daemons = Control().DaemonTable();
  TZebraRoutePool& Pool = Control().RoutePool();
  T512BitDictionary Present;
  for (int32_t Type = 0; Type < ZebraRouteTypeCount && !FSyncFailed; ++Type)
  {
    const bool Wanted = IsRedistributed(Type);
    // A type is skipped only when nothing of it is announced, so its absence from Present cannot
    // make an announced route look gone.
    if (!IsOtherDaemonsType(Type) || (!Wanted && FAnnouncedOfType[size_t(Type)] == 0))
      continue;
    std::vector<TZebraRoute*> Copies;
    Daemons.CopyRoutesOfType(uint8_t(Type), Copies, &Present, Pool);
    for (TZebraRoute* Copy : Copies)
    {
      // After a failure the loop sends nothing more but runs on, because every copy must return to
      // the pool.
      if (!FSyncFailed)
      {
        if (IsAnnounced(*Copy))
        {
          if (!Wanted && !SendRouteDelete(*Copy))
            Failed(" Could not sent delete route. Error: #2");
        }
        else if (Wanted && IsSendableZebraRoute(*Copy) && !SendRouteAdd(*Copy))
          Failed(" Could not sent route. Error: #3");
      }
      Pool.FreeRoute(Copy);
    }
  }
  // The loop over the types may have ended early, which leaves Present incomplete; going on would
  // withdraw routes that still exist.
  if (FSyncFailed)
    return;
  // Routes the other daemons withdrew leave this daemon too.
  std::vector<TZebraRoute*> Gone;
  // Collected first, because SendRouteDelete erases from the map being walked here.
  for (const auto& [Key, Route] : FAnnouncedRoutes)
    if (IsOtherDaemonsType(Route->RouteType) && Present.Find(Key) == nullptr)
      Gone.push_back(Route);
  for (TZebraRoute* Route : Gone)
  {
    const TZebraRoute Withdrawn = *Route; // SendRouteDelete frees the announced copy
    if (!SendRouteDelete(Withdrawn))
      return void(Failed(" Could not sent delete route. Error: #2"));
  }
}

// Stage 3.
void TCorvalinZebraServer::SyncTargetStates()
{
  // The qualified name is needed, as the local variable hides the method of the same name.
  IZebraControl& Control = TZebraServer::Control();
  const int32_t LAN = Control.LANTargetID();
  for (const TZebraRoute* Route : FExchangeRoutes)
  {
    if (Route->Distributed == 0)
      continue;
    const bool Announced = IsAnnounced(*Route);
    if (!IsRedistributed(Route->RouteType))
    {
      // The daemon no longer asks for the type.
      if (Announced && !SendRouteDelete(*Route))
        return void(Failed(" Could not sent delete route. Error: #4"));
      continue;
    }
    // For example, a target seen up at the last pass and down now has its announced routes
    // withdrawn; when it returns, they are no longer announced and the last branch sends them
    // again.
    const bool Up = Control.IsTargetUp(Route->TargetID);
    const bool SeenUp = FTargetsSeenUp.count(Route->TargetID) != 0;
    if (Announced)
    {
      if (Route->TargetID == LAN)
        continue;
      if (!Up && SeenUp && !SendRouteDelete(*Route))
        return void(Failed(" Could not sent delete route. Error: #4"));
      if (Up && !SeenUp && !SendRouteAdd(*Route))
        return void(Failed(" Could not sent route. Error: #5"));
    }
    else if ((Up || Route->TargetID == LAN) && IsSendableZebraRoute(*Route) && !SendRouteAdd(*Route))
      return void(Failed(" Could not sent route. Error: #6"));
  }
  // Updated only after all routes are handled: several can share a target, and an earlier update
  // would hide the change from the second one.
  for (const TZebraRoute* Route : FExchangeRoutes)
    if (Control.IsTargetUp(Route->TargetID))
      FTargetsSeenUp.insert(Route->TargetID);
    else
      FTargetsSeenUp.erase(Route->TargetID);
  FSeenTargetChangeCount = Control.TargetChangeCount();
  FSeenRedistributionOfTargets = RedistributionChangeCount();
}

void TCorvalinZebraServer::ReportRouterID()
{
  const uint32_t RouterID = Control().RouterID();
  const uint32_t Reported = ReportedRouterID();
  if (RouterID == Reported)
    return;
  // A reported ID of 0 means none was sent yet, so there is no change to log.
  if (Reported != 0)
    Log(lsInformational,
        ConnectionPrefix() + " Router ID changed from " + IPv4ToStr(Reported) + " to " + IPv4ToStr(RouterID));
  SetReportedRouterID(RouterID);
  if (SendRouterIDUpdate(RouterID))
    Log(lsInformational, ConnectionPrefix() + " Reporting router ID: " + IPv4ToStr(RouterID));
  else
    Log(lsError, ConnectionPrefix() + " Failed to send router ID");
}

} // namespace corvalin
