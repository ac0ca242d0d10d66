// A route table of the dynamic routing: routes grouped by prefix (prefix key:
// network, VLAN, prefix length, routing target), each prefix's routes in
// metric order with the first as the prefix's best route. The table tells
// its owner through two events whenever a prefix's best route changes.
//
// The control thread keeps two: "Zebra" for the routes the routing daemons
// hand over and "Corvalin" for the peers' routes and the appliance's own
// networks. Every operation takes the table's lock, so the web tools list a
// table from their own threads while the control thread changes it; the
// events run under that lock, on the changing thread.
//
// A prefix holds its first route alone; with its second it gets a metric
// list, which it keeps until its last route goes. The table is bounded: a
// route beyond the limits is refused like a duplicate, with a log line.
#pragma once

#include "dynamicrouting/zebraroute.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/hashdictionaries.h"
#include "foundation/monotonicclock.h"
#include "routingcore/ratelimitedlog.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TMetricList;
class TRouteRegistry;

// One change of a table as its journal keeps it.
struct TZebraRouteChange
{
  TZebraRoute Route;
  bool Added; // else removed
};

struct TZebraRoutingLimits
{
  // Routes of the whole table; more than a routing daemon of a branch
  // appliance hands over, little enough to bound the memory of a daemon
  // gone wild (about 300 bytes a route).
  int32_t MaxRoutes = 262144;
  // Routes of one prefix (each differs in gateway, metric, distance or type).
  int32_t MaxRoutesPerPrefix = 64;
  // Changes the journal keeps for the connections that follow the table:
  // more than eight connections' polling steps of 500 messages each.
  uint32_t JournalSize = 4096;
};

class TZebraRouting
{
public:
  using TRouteEvent = std::function<void(TZebraRoute& Route)>;

  // Without Pool the table has its own "ZebraRouteMemoryCache" and stores
  // copies of what it is given; with one, the caller takes records from it
  // and the table keeps the ones it accepts.
  // Clock: the pace of the refusals' log lines.
  explicit TZebraRouting(std::string Name, TZebraRoutePool* Pool = nullptr, TZebraRoutingLimits Limits = {},
                         const TClockSource& Clock = TClockSource::Real());
  // Gives every stored route back to the pool without events.
  ~TZebraRouting();
  TZebraRouting(const TZebraRouting&) = delete;
  TZebraRouting& operator=(const TZebraRouting&) = delete;

  void SetOnBestRouteAdded(TRouteEvent Event) { FOnBestRouteAdded = std::move(Event); }
  // When the last route of a prefix goes, the prefix has left the table by
  // the time its removed event runs (ContainsPrefix answers false there).
  void SetOnBestRouteRemoved(TRouteEvent Event) { FOnBestRouteRemoved = std::move(Event); }
  // Where the listings find the routing targets' names; "LAN" for its LAN
  // target. Without one they show the number.
  void SetRouteRegistry(TRouteRegistry* Registry) { FRegistry = Registry; }

  // InsertRoute with the log line "Added new Network ..." and ChangeCount.
  // A table on a given pool keeps Route when it answers true; a refused
  // record stays the caller's.
  bool AddRoute(TZebraRoute* Route);
  // RemoveRoute with the log line "Deleted Network ..." or "Failed to delete
  // Network ..."; a success raises ChangeCount.
  bool DeleteRoute(const TZebraRoute& Route);
  // The changes themselves, without log line or ChangeCount. Removed, when
  // given, receives the route that went.
  bool InsertRoute(TZebraRoute* Route);
  bool RemoveRoute(const TZebraRoute& Route, TZebraRoute* Removed = nullptr);
  // Every route of the type, from the last prefix to the first, without log
  // lines; the count. ChangeCount rises once when any went.
  int32_t DeleteRoutesOfType(uint8_t RouteType);
  // Every route learned from a peer (ViaTunnel set) of the routing target.
  int32_t DeleteTunnelRoutesOfTarget(int32_t TargetID);

  // Copies (from Pool) of every prefix's best route in prefix order: a
  // single route always, the first of a metric list only when distributed.
  // Keys, when given, receives each copy's route key.
  void CopyBestRoutes(std::vector<TZebraRoute*>& List, T512BitDictionary* Keys, TZebraRoutePool& Pool);
  // Copies of every route of the type, prefix by prefix, in metric order.
  void CopyRoutesOfType(uint8_t RouteType, std::vector<TZebraRoute*>& List, T512BitDictionary* Keys,
                        TZebraRoutePool& Pool);
  bool ContainsPrefix(const TZebraRoute& Route);
  // The best route of Route's prefix key, copied into Best.
  bool FindBestRoute(const TZebraRoute& Route, TZebraRoute& Best);
  // The first stored route (in metric order) of Route's prefix key whose
  // type is RouteType, copied into Found.
  bool FindRouteOfType(const TZebraRoute& Route, uint8_t RouteType, TZebraRoute& Found);

  // One line per route, prefix by prefix in the order the prefixes came,
  // each prefix's routes in metric order.
  std::vector<std::string> GetAllRoutesAsText();
  std::vector<std::string> GetRoutesOfTypeAsText(int32_t RouteType);
  // The line of one route, and the heading the routing table tools print
  // above the lines.
  std::string RouteText(const TZebraRoute& Route) const;
  static std::string RouteHeadingText();

  // The routes AddRoute and DeleteRoute changed since ChangeCount was Seen,
  // oldest first, appended to Changes; false when the journal no longer
  // holds them all (more than JournalSize changes, or a bulk delete since):
  // the reader must then look at the whole table.
  bool CopyChangesSince(uint32_t Seen, std::vector<TZebraRouteChange>& Changes);

  const std::string& Name() const { return FName; }
  // Rises with every AddRoute and DeleteRoute that changed the table, and
  // once for every bulk delete that removed something.
  uint32_t ChangeCount() const { return FChangeCount.load(std::memory_order_relaxed); }
  int32_t RouteCount();
  int32_t PrefixCount();
  TZebraRoutePool& RoutePool() { return *FRoutePool; }
  const TZebraRoutingLimits& Limits() const { return FLimits; }

private:
  // One prefix, from the entry pool; linked in the order prefixes came.
  struct TPrefixEntry
  {
    TZebraRoute* Route;   // the first route, while there is no metric list
    TMetricList* Metrics; // from the second route on
    TPrefixEntry* Prev;
    TPrefixEntry* Next;
  };

  TPrefixEntry* FindPrefix(const TZebraRoute& Route) const;
  TZebraRoute* StoredRecord(TZebraRoute* Route);
  bool InsertIntoPrefix(TPrefixEntry& Entry, TZebraRoute* Stored);
  bool InsertNewPrefix(TZebraRoute* Stored);
  bool Refuse(TZebraRoute* Stored, const TZebraRoute& Route, const char* Why);
  void DropPrefix(TPrefixEntry* Entry, const T192BitKey& Key);
  template <typename TMatch>
  int32_t DeleteMatching(TMatch Match, const char* MetricListCode, const char* SingleCode);
  template <typename TVisit>
  void ForEachRoute(TVisit Visit) const;
  std::vector<std::string> ListRoutes(int32_t RouteType, const char* Code);
  std::string TargetText(int32_t TargetID) const;
  void RecordChange(const TZebraRoute& Route, bool Added);
  void BreakJournal();

  TFixedCriticalSection FLock{this};
  T192BitDictionary FPrefixes;
  T512BitDictionary FRouteKeys;
  TPrefixEntry* FFirst = nullptr;
  TPrefixEntry* FLast = nullptr;
  TMemoryCacheManager FEntryPool{sizeof(TPrefixEntry), 64};
  std::string FName;
  TRouteEvent FOnBestRouteAdded;
  TRouteEvent FOnBestRouteRemoved;
  std::unique_ptr<TZebraRoutePool> FOwnPool;
  TZebraRoutePool* FRoutePool;
  std::atomic<uint32_t> FChangeCount{0};
  TZebraRoutingLimits FLimits;
  TRateLimitedLog FRefusals;
  TRouteRegistry* FRegistry = nullptr;
  int32_t FRouteCount = 0;
  int32_t FPrefixCount = 0;
  // The last changes, change number N at N % the journal's size; FJournalCount of
  // them, up to the current ChangeCount, are valid.
  std::vector<TZebraRouteChange> FJournal;
  uint32_t FJournalCount = 0;
};

} // namespace corvalin
