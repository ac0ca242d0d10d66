/*
 * Stores routes by prefix: a hash finds the prefix entry, and a linked list keeps the entries in
 * order of arrival. An entry holds one bare route until a second one comes, then a metric list
 * whose first item is the best route. AddRoute and DeleteRoute wrap InsertRoute and RemoveRoute
 * with a log line and a journal record, from which readers catch up on changes. Public calls nest
 * and take FLock again, so the lock must be re-entrant. Best-route events run while it is held.
 */
#include "dynamicrouting/zebrarouting.h"

#include "dynamicrouting/zebrametriclist.h"
#include "dynamicrouting/zebraroutetypes.h"
#include "foundation/log.h"
#include "routingcore/routeregistry.h"

#include <exception>
#include <utility>

namespace corvalin
{

namespace
{

constexpr const char* InsertCode = "DBF76870FBAFEFB";
constexpr const char* RemoveCode = "DBAFF28F1280001";

// The text padded with blanks to one more than Width.
void AppendColumn(std::string& Line, const std::string& Text, size_t Width)
{
  Line += Text;
  // "OSPF" at width 9 gets 6 blanks, filling 10 characters; a text longer than Width is added
  // whole, without a blank after it.
  if (Text.size() < Width + 1)
    Line.append(Width + 1 - Text.size(), ' ');
}

std::string ViaText(const TZebraRoute& Route)
{
  if (IsZeroAddressPtr(Route.Gateway))
    return {};
  return " via " + AddressToStr(Route.Gateway);
}

// An event that throws is logged under the changing operation's site code;
// the table stays as the change left it.
void RaiseRouteEvent(const TZebraRouting::TRouteEvent& Event, TZebraRoute& Route, const char* Code)
{
  try
  {
    if (Event)
      Event(Route);
  }
  catch (const std::exception& E)
  {
    LogInternalException(Code, E);
  }
}

// A copy of Route (from Pool) appended to List, its route key into Keys when
// given. The slot first: a copy is never left outside the list.
void AppendRouteCopy(const TZebraRoute& Route, std::vector<TZebraRoute*>& List, T512BitDictionary* Keys,
                     TZebraRoutePool& Pool)
{
  List.push_back(nullptr);
  TZebraRoute* Copy = List.back() = Pool.CopyRoute(Route);
  if (Keys != nullptr)
    Keys->Insert(ZebraRouteKey(*Copy), Copy);
}

} // namespace

// The initializer of FRefusals reads FName, so FName has to be declared before it in the class.
TZebraRouting::TZebraRouting(std::string Name, TZebraRoutePool* Pool, TZebraRoutingLimits Limits,
                             const TClockSource& Clock)
    : FName(std::move(Name)), FRoutePool(Pool), FLimits(Limits),
      FRefusals("[Dynamic Routing] [" + FName + "] Refused route changes", Clock)
{
  FEntryPool.SetName("ZebraRouteEntryCache");
  if (FRoutePool == nullptr)
  {
    // FOwnPool also marks the ownership mode: when set, the table stores copies and callers keep
    // their records; when null, it takes over the pointers it is given.
    FOwnPool = std::make_unique<TZebraRoutePool>(256);
    FRoutePool = FOwnPool.get();
  }
}

// Stored routes go back to the pool even when it was given from outside, so that pool must outlive
// the table. No removal events are raised here.
TZebraRouting::~TZebraRouting()
{
  for (TPrefixEntry* Entry = FFirst; Entry != nullptr;)
  {
    TPrefixEntry* Next = Entry->Next;
    if (Entry->Metrics != nullptr)
    {
      for (int32_t i = 0; i < Entry->Metrics->Count(); ++i)
        FRoutePool->FreeRoute(Entry->Metrics->Items(i));
      delete Entry->Metrics;
    }
    else
      FRoutePool->FreeRoute(Entry->Route);
    FEntryPool.Release(Entry);
    Entry = Next;
  }
}

TZebraRouting::TPrefixEntry* TZebraRouting::FindPrefix(const TZebraRoute& Route) const
{
  void* Entry = nullptr;
  FPrefixes.TryGetValue(ZebraPrefixKey(Route), Entry);
  return static_cast<TPrefixEntry*>(Entry);
}

// The one place where the ownership mode decides what is stored: a copy from the own pool, or the
// caller's record itself.
TZebraRoute* TZebraRouting::StoredRecord(TZebraRoute* Route)
{
  return FOwnPool ? FRoutePool->CopyRoute(*Route) : Route;
}

// Only the table's own copy is freed; with a given pool the refused record still belongs to the
// caller. The constant false lets callers return the refusal directly.
bool TZebraRouting::Refuse(TZebraRoute* Stored, const TZebraRoute& Route, const char* Why)
{
  if (FRefusals.Allow())
    LogFmt(lsError, "[Dynamic Routing] [", FName, "] ", Why, ": refused Network ", ZebraNetworkText(Route));
  if (Stored != nullptr && FOwnPool)
    FRoutePool->FreeRoute(Stored);
  return false;
}

// Returns false when a limit is reached, for a duplicate or on an exception. Both limits are
// tested before StoredRecord, so a route refused by them is never copied.
bool TZebraRouting::InsertRoute(TZebraRoute* Route)
{
  TLockGuard Guard(FLock);
  try
  {
    if (FRouteCount >= FLimits.MaxRoutes)
      return Refuse(nullptr, *Route, "Route table full");
    TPrefixEntry* Entry = FindPrefix(*Route);
    if (Entry == nullptr)
      return InsertNewPrefix(StoredRecord(Route));
    if (Entry->Metrics != nullptr && Entry->Metrics->Count() >= FLimits.MaxRoutesPerPrefix)
      return Refuse(nullptr, *Route, "Too many routes for one prefix");
    return InsertIntoPrefix(*Entry, StoredRecord(Route));
  }
  catch (const std::exception& E)
  {
    LogInternalException(InsertCode, E);
    return false;
  }
}

bool TZebraRouting::InsertNewPrefix(TZebraRoute* Stored)
{
  auto* Entry = static_cast<TPrefixEntry*>(FEntryPool.Alloc());
  *Entry = TPrefixEntry{Stored, nullptr, FLast, nullptr};
  try
  {
    // The links and counters change only after this insert succeeded, so if it throws, just the
    // entry and an own copy have to be given back.
    FPrefixes.Insert(ZebraPrefixKey(*Stored), Entry);
  }
  catch (...)
  {
    FEntryPool.Release(Entry);
    if (FOwnPool)
      FRoutePool->FreeRoute(Stored);
    throw;
  }
  (FLast != nullptr ? FLast->Next : FFirst) = Entry;
  FLast = Entry;
  ++FPrefixCount;
  ++FRouteCount;
  // Raised last, so a handler that looks into the table already finds the new route.
  RaiseRouteEvent(FOnBestRouteAdded, *Stored, InsertCode);
  return true;
}

// Adds a route to a prefix that already has one. The best-route events come only when the newcomer
// displaces the first route of the list; a route that sorts behind it is stored silently.
bool TZebraRouting::InsertIntoPrefix(TPrefixEntry& Entry, TZebraRoute* Stored)
{
  TZebraRoute* Displaced = nullptr;
  try
  {
    if (Entry.Metrics == nullptr)
    {
      auto List = std::make_unique<TMetricList>(FRouteKeys);
      List->Add(Entry.Route, Displaced);
      // The entry switches to its list form only after the old route was added; if that throws,
      // the entry still holds its single route.
      Entry.Metrics = List.release();
      Entry.Route = nullptr;
    }
    // A duplicate is refused after the switch to a list, so an entry may keep a list with just one
    // route; the other methods have to accept that form.
    if (!Entry.Metrics->Add(Stored, Displaced))
    {
      if (FRefusals.Allow())
        Log(lsCritical, "Duplicate Route received " + ZebraNetworkText(*Stored));
      if (FOwnPool)
        FRoutePool->FreeRoute(Stored);
      return false;
    }
  }
  catch (...)
  {
    if (FOwnPool)
      FRoutePool->FreeRoute(Stored);
    throw;
  }
  ++FRouteCount;
  if (Displaced != nullptr)
  {
    // Removal first, then the addition: if B displaces A, listeners hear that A goes before B
    // comes and can undo A's effects first.
    RaiseRouteEvent(FOnBestRouteRemoved, *Displaced, InsertCode);
    RaiseRouteEvent(FOnBestRouteAdded, *Entry.Metrics->First(), InsertCode);
  }
  return true;
}

// Unhooks the entry from the hash and the linked list and releases it, so Entry must not be used
// afterwards. The routes themselves are not freed: the caller still needs the removed one for its
// event.
void TZebraRouting::DropPrefix(TPrefixEntry* Entry, const T192BitKey& Key)
{
  FPrefixes.Remove(Key);
  (Entry->Prev != nullptr ? Entry->Prev->Next : FFirst) = Entry->Next;
  (Entry->Next != nullptr ? Entry->Next->Prev : FLast) = Entry->Prev;
  delete Entry->Metrics;
  FEntryPool.Release(Entry);
  --FPrefixCount;
}

// Takes one route out and copies it to Removed when that is given. The stored record is freed only
// after the events, because the handlers receive a reference to it.
bool TZebraRouting::RemoveRoute(const TZebraRoute& Route, TZebraRoute* Removed)
{
  TLockGuard Guard(FLock);
  try
  {
    const T192BitKey Key = ZebraPrefixKey(Route);
    TPrefixEntry* Entry = FindPrefix(Route);
    if (Entry == nullptr)
    {
      if (FRefusals.Allow())
        LogInternalError("DBAF456126FBCACBF", "Not in hash");
      return false;
    }
    if (Entry->Metrics == nullptr)
    {
      // The prefix key alone decides.
      TZebraRoute* Single = Entry->Route;
      if (Removed != nullptr)
        *Removed = *Single;
      // The prefix goes before the event, so a handler asking ContainsPrefix no longer finds it.
      DropPrefix(Entry, Key);
      RaiseRouteEvent(FOnBestRouteRemoved, *Single, RemoveCode);
      --FRouteCount;
      FRoutePool->FreeRoute(Single);
      return true;
    }
    TZebraRoute* NewBest = nullptr;
    TZebraRoute* Stored = Entry->Metrics->Remove(Route, NewBest);
    if (Stored == nullptr)
    {
      if (FRefusals.Allow())
        LogInternalError("DBAF423231FBCACBF", "Deleted route not found");
      return false;
    }
    if (Removed != nullptr)
      *Removed = *Stored;
    --FRouteCount;
    if (Entry->Metrics->Count() == 0)
    {
      DropPrefix(Entry, Key);
      RaiseRouteEvent(FOnBestRouteRemoved, *Stored, RemoveCode);
    }
    else if (NewBest != nullptr)
    {
      RaiseRouteEvent(FOnBestRouteRemoved, *Stored, RemoveCode);
      RaiseRouteEvent(FOnBestRouteAdded, *NewBest, RemoveCode);
    }
    FRoutePool->FreeRoute(Stored);
    return true;
  }
  catch (const std::exception& E)
  {
    LogInternalException(RemoveCode, E);
    return false;
  }
}

// Runs under FLock. Changes are numbered from 1 and each lands in the slot of its number modulo
// the journal size: with size 4, change 6 overwrites change 2 in slot 2. Without a journal the
// number still advances, so readers notice that something changed.
void TZebraRouting::RecordChange(const TZebraRoute& Route, bool Added)
{
  const uint32_t Number = FChangeCount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (FLimits.JournalSize == 0)
    return;
  if (FJournal.empty())
    FJournal.resize(FLimits.JournalSize);
  FJournal[Number % FLimits.JournalSize] = TZebraRouteChange{Route, Added};
  if (FJournalCount < FLimits.JournalSize)
    ++FJournalCount;
}

// Takes a number without writing a record and empties the journal. After a break numbered 7, a
// reader at 6 is told to read the whole table, while a reader at 7 can follow change 8 from the
// journal.
void TZebraRouting::BreakJournal()
{
  FChangeCount.fetch_add(1, std::memory_order_relaxed);
  FJournalCount = 0;
}

// Appends the changes after Seen, oldest first: Seen 5 with the count at 8 gives 6, 7 and 8. False
// means that the journal does not reach back that far and the caller must read the whole table;
// Seen equal to the count gives true and adds nothing.
bool TZebraRouting::CopyChangesSince(uint32_t Seen, std::vector<TZebraRouteChange>& Changes)
{
  TLockGuard Guard(FLock);
  const uint32_t Now = ChangeCount();
  const uint32_t Behind = Now - Seen;
  // A Seen ahead of the count ends here too, since the unsigned difference becomes huge: 9 against
  // 8 gives 4294967295.
  if (Behind > FJournalCount)
    return false;
  Changes.reserve(Changes.size() + Behind);
  for (uint32_t Number = Seen + 1; Number != Now + 1; ++Number)
    Changes.push_back(FJournal[Number % FLimits.JournalSize]);
  return true;
}

bool TZebraRouting::AddRoute(TZebraRoute* Route)
{
  TLockGuard Guard(FLock);
  // A copy first: a table on a given pool owns the record once it took it.
  const TZebraRoute Added = *Route;
  if (!InsertRoute(Route))
    return false;
  Log(lsInformational,
      "[Dynamic Routing] [" + FName + "] Added new Network " + ZebraNetworkText(Added) + ViaText(Added));
  RecordChange(Added, true);
  return true;
}

bool TZebraRouting::DeleteRoute(const TZebraRoute& Route)
{
  TLockGuard Guard(FLock);
  TZebraRoute Removed;
  if (!RemoveRoute(Route, &Removed))
  {
    if (FRefusals.Allow())
      Log(lsInformational,
          "[Dynamic Routing] Failed to delete Network " + ZebraNetworkText(Route) + ViaText(Route));
    return false;
  }
  Log(lsInformational, "[Dynamic Routing] Deleted Network " + ZebraNetworkText(Route) + ViaText(Route));
  // Journals the record that was stored, not the one asked for: where a prefix has a single route,
  // the prefix alone selects it, so metric or target may differ.
  RecordChange(Removed, false);
  return true;
}

// Removes the routes that Match accepts, from the newest prefix to the oldest, and returns how
// many went. It uses RemoveRoute, which raises the best-route events but writes no journal
// records; one break at the end covers the batch.
template <typename TMatch>
int32_t TZebraRouting::DeleteMatching(TMatch Match, const char* MetricListCode, const char* SingleCode)
{
  TLockGuard Guard(FLock);
  int32_t Removed = 0;
  for (TPrefixEntry* Entry = FLast; Entry != nullptr;)
  {
    // Read before the removal, which may release Entry.
    TPrefixEntry* const Prev = Entry->Prev;
    if (Entry->Metrics == nullptr)
    {
      if (Match(*Entry->Route))
      {
        // RemoveRoute frees the stored record, so it is given a copy to work from instead of a
        // reference into the table.
        const TZebraRoute Copy = *Entry->Route;
        if (RemoveRoute(Copy))
          ++Removed;
        else
          LogInternalError(SingleCode, "Can't delete route!");
      }
    }
    else
      for (int32_t i = Entry->Metrics->Count() - 1; i >= 0; --i)
      {
        const TZebraRoute* Route = Entry->Metrics->Items(i);
        if (!Match(*Route))
          continue;
        // The last route of the list takes the prefix entry with it.
        const bool Last = Entry->Metrics->Count() == 1;
        const TZebraRoute Copy = *Route;
        if (RemoveRoute(Copy))
          ++Removed;
        else
          LogInternalError(MetricListCode, "Can't delete route!");
        if (Last)
          break;
      }
    Entry = Prev;
  }
  // The connections must see the routes go, or they would go on handing
  // them to the other daemons; they look at the whole table again.
  if (Removed > 0)
    BreakJournal();
  return Removed;
}

int32_t TZebraRouting::DeleteRoutesOfType(uint8_t RouteType)
{
  return DeleteMatching([RouteType](const TZebraRoute& Route) { return Route.RouteType == RouteType; },
                        "FBC49E4CB9FAAA5C", "FBC49E4CB9FAAA5FF");
}

// The ViaTunnel test spares the routes made from routing rules: they carry the same target ID but
// were not learned through the tunnel.
int32_t TZebraRouting::DeleteTunnelRoutesOfTarget(int32_t TargetID)
{
  return DeleteMatching([TargetID](const TZebraRoute& Route)
                        { return Route.TargetID == TargetID && Route.ViaTunnel != 0; },
                        "FBC49E4CB9FAAA59", "FBC49E4CB9FAFE59");
}

// The caller must hold FLock for the whole walk. Routes come in the prefixes' order of arrival
// and, within a prefix, in the order of its metric list.
template <typename TVisit>
void TZebraRouting::ForEachRoute(TVisit Visit) const
{
  for (const TPrefixEntry* Entry = FFirst; Entry != nullptr; Entry = Entry->Next)
    if (Entry->Metrics == nullptr)
      Visit(*Entry->Route);
    else
      for (int32_t i = 0; i < Entry->Metrics->Count(); ++i)
        Visit(*Entry->Metrics->Items(i));
}

void TZebraRouting::CopyBestRoutes(std::vector<TZebraRoute*>& List, T512BitDictionary* Keys,
                                   TZebraRoutePool& Pool)
{
  TLockGuard Guard(FLock);
  try
  {
    for (const TPrefixEntry* Entry = FFirst; Entry != nullptr; Entry = Entry->Next)
    {
      const TZebraRoute* Best = Entry->Metrics == nullptr ? Entry->Route : Entry->Metrics->First();
      if (Entry->Metrics != nullptr && Best->Distributed == 0)
        continue;
      AppendRouteCopy(*Best, List, Keys, Pool);
    }
  }
  catch (const std::exception& E)
  {
    // The copies gathered before the exception stay in List, which may then be incomplete.
    LogInternalException("AABFFF976F5645E", E);
  }
}

void TZebraRouting::CopyRoutesOfType(uint8_t RouteType, std::vector<TZebraRoute*>& List,
                                     T512BitDictionary* Keys, TZebraRoutePool& Pool)
{
  TLockGuard Guard(FLock);
  try
  {
    ForEachRoute(
        [&](const TZebraRoute& Route)
        {
          if (Route.RouteType == RouteType)
            AppendRouteCopy(Route, List, Keys, Pool);
        });
  }
  catch (const std::exception& E)
  {
    LogInternalException("FF0AB9B875B21", E);
  }
}

bool TZebraRouting::ContainsPrefix(const TZebraRoute& Route)
{
  TLockGuard Guard(FLock);
  return FindPrefix(Route) != nullptr;
}

// Hands out a copy made under the lock, because the stored record can be freed as soon as the lock
// is released.
bool TZebraRouting::FindBestRoute(const TZebraRoute& Route, TZebraRoute& Best)
{
  TLockGuard Guard(FLock);
  const TPrefixEntry* Entry = FindPrefix(Route);
  if (Entry == nullptr)
    return false;
  const TZebraRoute* First = Entry->Metrics == nullptr ? Entry->Route : Entry->Metrics->First();
  if (First == nullptr)
    return false;
  Best = *First;
  return true;
}

// When a prefix has several routes of this type, the first in metric list order is returned.
bool TZebraRouting::FindRouteOfType(const TZebraRoute& Route, uint8_t RouteType, TZebraRoute& Found)
{
  TLockGuard Guard(FLock);
  const TPrefixEntry* Entry = FindPrefix(Route);
  if (Entry == nullptr)
    return false;
  if (Entry->Metrics == nullptr)
  {
    if (Entry->Route->RouteType != RouteType)
      return false;
    Found = *Entry->Route;
    return true;
  }
  for (int32_t i = 0; i < Entry->Metrics->Count(); ++i)
    if (Entry->Metrics->Items(i)->RouteType == RouteType)
    {
      Found = *Entry->Metrics->Items(i);
      return true;
    }
  return false;
}

// A negative ID gives an empty column, and without a registry the bare number stands in for the
// name.
std::string TZebraRouting::TargetText(int32_t TargetID) const
{
  if (TargetID < 0)
    return {};
  if (FRegistry == nullptr)
    return std::to_string(TargetID);
  if (TargetID == FRegistry->LANID())
    return "LAN";
  return FRegistry->GetTargetName(TargetID);
}

// The widths must match those in RouteHeadingText, or the rows no longer line up under their
// headings.
std::string TZebraRouting::RouteText(const TZebraRoute& Route) const
{
  std::string Line;
  AppendColumn(Line, GetZebraRouteTypeName(Route.RouteType), 9);
  AppendColumn(Line, ZebraNetworkText(Route), 21);
  AppendColumn(Line, TargetText(Route.TargetID), 21);
  AppendColumn(Line, std::to_string(Route.Metric), 7);
  AppendColumn(Line, std::to_string(Route.VLANID), 7);
  AppendColumn(Line, Route.Distributed != 0 ? "True" : "False", 12);
  return Line;
}

std::string TZebraRouting::RouteHeadingText()
{
  std::string Line;
  AppendColumn(Line, "Type", 9);
  AppendColumn(Line, "Network", 21);
  AppendColumn(Line, "Destination", 21);
  AppendColumn(Line, "Metric", 7);
  AppendColumn(Line, "VLANID", 7);
  AppendColumn(Line, "Distributed", 12);
  return Line;
}

// A negative RouteType selects every route. If an exception ends the walk, the lines collected so
// far are still returned.
std::vector<std::string> TZebraRouting::ListRoutes(int32_t RouteType, const char* Code)
{
  std::vector<std::string> Lines;
  TLockGuard Guard(FLock);
  try
  {
    ForEachRoute(
        [&](const TZebraRoute& Route)
        {
          if (RouteType < 0 || Route.RouteType == RouteType)
            Lines.push_back(RouteText(Route));
        });
  }
  catch (const std::exception& E)
  {
    LogInternalException(Code, E);
  }
  return Lines;
}

std::vector<std::string> TZebraRouting::GetAllRoutesAsText()
{
  return ListRoutes(-1, "AABFFF976FEB45C");
}

std::vector<std::string> TZebraRouting::GetRoutesOfTypeAsText(int32_t RouteType)
{
  // A type no route can have lists nothing (and never everything).
  if (RouteType < 0 || RouteType > 255)
    return {};
  return ListRoutes(RouteType, "AABFFF976FEB49B");
}

// Counts routes, not prefixes: three routes to one network make 3 here and 1 in PrefixCount.
int32_t TZebraRouting::RouteCount()
{
  TLockGuard Guard(FLock);
  return FRouteCount;
}

int32_t TZebraRouting::PrefixCount()
{
  TLockGuard Guard(FLock);
  return FPrefixCount;
}

} // namespace corvalin
