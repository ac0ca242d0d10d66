/*
 * Carries JSON fragments from posters to browser sessions. A session holds named instances with a
 * queue each; a post on a name goes to each session that has an instance of that name, either
 * straight through the session's push callback or into the queue until FetchMessages collects it.
 * Configuration changes are posted the same way under the object's path, and log records are read
 * from the log history at each fetch. One lock guards the shared state: the public methods take it
 * and the methods of TImpl expect it to be held. A session must have been opened or attached to
 * before a fetch or a callback finds it, and Housekeeping has to run from time to time to end idle
 * ones.
 */
#include "webui/ajaxmessagehandler.h"

#include "config/changenotifications.h"
#include "config/configurable.h"
#include "config/configurablecollection.h"
#include "foundation/caches.h"
#include "foundation/datetimetext.h"
#include "foundation/escaping.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/hextext.h"
#include "foundation/log.h"
#include "foundation/logentry.h"
#include "foundation/logging.h"
#include "foundation/ringqueues.h"
#include "routingcore/ratelimitedlog.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

namespace corvalin
{

// The list is cleared first, so without a log the caller gets an empty list and not the records of
// its last call.
void TAjaxLogHistory::CopySince(std::vector<TLogEntry>& List, int64_t FirstID) const
{
  List.clear();
  if (TLogging* Logging = GetLogging())
    Logging->CopyHistorySince(List, FirstID);
}

const TAjaxLogHistory& TAjaxLogHistory::ProcessLog()
{
  static const TAjaxLogHistory History;
  return History;
}

namespace
{

// The JavaScript escaping of the web replies, plus \u00XX for the other
// control characters: a raw control character would make the item invalid
// JSON, and log messages may carry any byte a peer or a user sent.
std::string EscapeItemText(std::string_view Text)
{
  std::string Out = EscapeJavaScript(Text);
  // Most texts have no control character left after the escaping, so the second copy is made just
  // when one is found.
  if (std::none_of(Out.begin(), Out.end(), [](char C) { return static_cast<unsigned char>(C) < 0x20; }))
    return Out;
  std::string Clean;
  Clean.reserve(Out.size() + 16);
  for (char C : Out)
  {
    auto Byte = static_cast<unsigned char>(C);
    if (Byte >= 0x20)
    {
      Clean += C;
      continue;
    }
    char Code[8];
    std::snprintf(Code, sizeof(Code), "\\u%04x", Byte);
    Clean += Code;
  }
  return Clean;
}

// Fragment is the inside of a JSON object without its braces and must already be escaped. The name
// "TMP5" with the fragment "a": 1 and Closed set gives { "instance": "TMP5", "closed": true, "a":
// 1}.
void AppendItem(std::vector<std::string>& Items, std::string_view Name, std::string_view Fragment,
                bool Closed)
{
  std::string Item;
  Item.reserve(Name.size() + Fragment.size() + 40);
  Item += "{ \"instance\": \"";
  Item += Name;
  Item += Closed ? "\", \"closed\": true, " : "\", ";
  Item += Fragment;
  Item += '}';
  Items.push_back(std::move(Item));
}

// Lookups by string_view without building a key.
struct TTextHash
{
  using is_transparent = void;
  size_t operator()(std::string_view Text) const { return std::hash<std::string_view>()(Text); }
};

// Both the transparent hash and std::equal_to<> are needed for find to accept a string_view; with
// one of them missing, lookups would need a std::string.
template <typename TValue>
using TTextMap = std::unordered_map<std::string, TValue, TTextHash, std::equal_to<>>;

// Serves session IDs, instance names and aliases alike; the length limit bounds what a caller can
// make the maps store.
bool ValidName(std::string_view Name)
{
  return !Name.empty() && Name.size() <= TAjaxMessageHandler::MaxNameLength;
}

} // namespace

struct TAjaxMessageHandler::TImpl
{
  struct TSession;

  // One named queue of one session. The same name may exist in many sessions, each with its own
  // copy of the fragments.
  struct TInstance
  {
    explicit TInstance(std::string_view InstanceName) : Name(InstanceName), Queue(25, MaxQueuedFragments) {}
    std::string Name;
    TAnsiStringQueue Queue;
    // The summed length of the fragments in Queue. Each push and pop must adjust it, or the byte
    // bound in SessionPost goes wrong.
    size_t QueuedBytes = 0;
    // Set by the last post when it was the closing one; the instance ends once its queue has been
    // fetched empty.
    bool Close = false;
  };

  // One browser session with its instances, its place in the log and, if set, the callback that
  // takes fragments at once.
  struct TSession
  {
    explicit TSession(std::string_view SessionID) : ID(SessionID) {}
    std::string ID;
    std::vector<std::unique_ptr<TInstance>> Instances; // attach order
    // The keys are views of the instances' own Name. They stay valid while the list grows because
    // the instances live on the heap, but an entry must go before its instance does.
    std::unordered_map<std::string_view, TInstance*> Index;
    // The sequence number of the first log record this session has not received.
    int64_t NextLogID = 0;
    TAjaxPushCallback Push;
    uint32_t LastAccess = 0;
    // Set when a fragment is queued and recomputed by each fetch that walks the queues; while it
    // is false, a fetch skips that walk.
    bool Pending = false;

    TInstance* Find(std::string_view Name) const
    {
      auto It = Index.find(Name);
      return It != Index.end() ? It->second : nullptr;
    }
  };

  TImpl(const TClockSource& AClock, const TRandomSource& ARandom, const TAjaxLogHistory& AHistory)
      : Clock(AClock), Random(ARandom), History(AHistory),
        FragmentDrops("AJAX messages: queue full, oldest fragment dropped for ", AClock),
        InstanceDrops("AJAX messages: too many instances, oldest dropped for ", AClock),
        SessionDrops("AJAX messages: too many sessions, least recently used dropped: ", AClock)
  {
    // Paths that differ just in case are different objects to the throttle.
    ChangeStamps.SetCaseSensitive(true);
  }

  // The count wraps at 32 bits, so ticks must be compared by their unsigned difference from now
  // and not by size: from 0xFFFFFFFE to 3 is 5 ticks.
  uint32_t Tick() const { return static_cast<uint32_t>(Clock.Milliseconds() / TickMs); }

  TSession* FindSession(std::string_view ID) const
  {
    auto It = Sessions.find(ID);
    return It != Sessions.end() ? It->second.get() : nullptr;
  }

  // At the limit another session makes room, so a pointer to a session kept from before this call
  // may be dead after it.
  TSession& FindOrCreateSession(std::string_view ID)
  {
    if (TSession* Found = FindSession(ID))
      return *Found;
    if (Sessions.size() >= static_cast<size_t>(MaxSessions))
      DropLeastRecentSession();
    auto Session = std::make_unique<TSession>(ID);
    Session->LastAccess = Tick();
    // Taken before the move below empties Session; the object itself stays where it is when the
    // map rehashes.
    TSession& Result = *Session;
    Sessions.emplace(Result.ID, std::move(Session));
    return Result;
  }

  // Compares ages and not the stamps themselves, which keeps the choice right when the tick count
  // wraps. It walks all sessions, which happens just when a new one meets the limit.
  void DropLeastRecentSession()
  {
    uint32_t Now = Tick();
    TSession* Oldest = nullptr;
    for (auto& [ID, Session] : Sessions)
      if (Oldest == nullptr || Now - Session->LastAccess > Now - Oldest->LastAccess)
        Oldest = Session.get();
    if (Oldest == nullptr)
      return;
    ++DroppedSessionCount;
    // At most the first 8 characters go to the log, since the full ID names a live session.
    SessionDrops.Count(Oldest->ID.size() > 8 ? Oldest->ID.substr(0, 8) + "..." : Oldest->ID);
    RemoveSession(Oldest->ID);
  }

  // ID may be a view of the session's own ID, as in DropLeastRecentSession, so it must not be used
  // after the erase. The listener entries go first: they are plain pointers and would otherwise
  // point to a destroyed session.
  void RemoveSession(std::string_view ID)
  {
    auto It = Sessions.find(ID);
    if (It == Sessions.end())
      return;
    TSession& Session = *It->second;
    for (auto& Instance : Session.Instances)
      RemoveListener(Instance->Name, &Session);
    Sessions.erase(It);
  }

  void AddListener(const std::string& Name, TSession* Session)
  {
    auto It = Listeners.find(Name);
    if (It == Listeners.end())
      It = Listeners.emplace(Name, std::vector<TSession*>()).first;
    // A session attached twice to a name is entered once, otherwise it would get each fragment
    // twice.
    std::vector<TSession*>& List = It->second;
    if (std::find(List.begin(), List.end(), Session) == List.end())
      List.push_back(Session);
  }

  void RemoveListener(std::string_view Name, TSession* Session)
  {
    auto It = Listeners.find(Name);
    if (It == Listeners.end())
      return;
    std::erase(It->second, Session);
    // HasListener and CreateTempInstance test whether the key exists, so a name without sessions
    // must not stay in the map.
    if (It->second.empty())
      Listeners.erase(It);
  }

  // At the limit the instance attached first is dropped with its queued fragments. Attaching to an
  // existing name again does not move it back in that order.
  TInstance& FindOrCreateInstance(TSession& Session, std::string_view Name)
  {
    if (TInstance* Found = Session.Find(Name))
      return *Found;
    if (Session.Instances.size() >= static_cast<size_t>(MaxInstancesPerSession))
    {
      ++DroppedInstanceCount;
      InstanceDrops.Count(Session.Instances.front()->Name);
      DestroyInstance(Session, Session.Instances.front()->Name);
    }
    auto Instance = std::make_unique<TInstance>(Name);
    TInstance& Result = *Instance;
    Session.Instances.push_back(std::move(Instance));
    // The key has to view the instance's own name; the argument may be gone after the call.
    Session.Index.emplace(Result.Name, &Result);
    return Result;
  }

  void Attach(TSession& Session, std::string_view Name)
  {
    TInstance& Instance = FindOrCreateInstance(Session, Name);
    Session.LastAccess = Tick();
    AddListener(Instance.Name, &Session);
  }

  // Name may be a view of the very instance being ended, as in the call above. It is read by the
  // lookup, and the copy serves from there on. Fragments still queued are lost.
  void DestroyInstance(TSession& Session, std::string_view Name)
  {
    TInstance* Instance = Session.Find(Name);
    if (Instance == nullptr)
      return;
    // The name outlives the instance for the listener removal.
    std::string Kept = Instance->Name;
    // Goes before the instance is freed, because the key points into its name.
    Session.Index.erase(std::string_view(Instance->Name));
    std::erase_if(Session.Instances,
                  [&](const std::unique_ptr<TInstance>& I) { return I.get() == Instance; });
    RemoveListener(Kept, &Session);
  }

  // The push callback comes first and runs with the lock held. The fragment is queued when there
  // is no callback or when the callback returns false.
  void SessionPost(TSession& Session, std::string_view Name, std::string_view Fragment, bool Close)
  {
    TInstance* Instance = Session.Find(Name);
    if (Instance == nullptr)
      return;
    std::string Text(Fragment);
    if (Session.Push && Session.Push(Session.ID, Instance->Name, Text, Close))
      return;
    // Fragments longer than the byte bound never come from this daemon's
    // writers; one is still kept alone rather than lost.
    std::string Oldest;
    // Drops from the old end until the new fragment fits both bounds. If the byte bound were 100,
    // with 40 and 50 queued and 30 arriving, dropping the 40 leaves 50 + 30 = 80, which fits. An
    // empty queue ends the loop even for a fragment that is too long by itself.
    while (!Instance->Queue.IsEmpty() && (Instance->Queue.Count() >= MaxQueuedFragments ||
                                          Instance->QueuedBytes + Text.size() > MaxQueuedBytes))
    {
      Instance->Queue.Pop(Oldest);
      Instance->QueuedBytes -= Oldest.size();
      ++DroppedFragmentCount;
      FragmentDrops.Count(Instance->Name);
    }
    Instance->QueuedBytes += Text.size();
    Instance->Queue.Push(std::move(Text));
    // Each post sets this anew, so a later post without Close keeps an instance open whose closing
    // fragment was not fetched yet.
    Instance->Close = Close;
    Session.Pending = true;
  }

  void PostToListeners(std::string_view Name, std::string_view Fragment, bool Close)
  {
    auto It = Listeners.find(Name);
    if (It == Listeners.end())
      return;
    // A push callback may attach or destroy instances: walk a copy.
    std::vector<TSession*> Targets = It->second;
    for (TSession* Session : Targets)
      if (StillListening(Name, Session))
        SessionPost(*Session, Name, Fragment, Close);
  }

  // The pointer is compared and not followed, so it may belong to a session that an earlier
  // callback of the same post has ended.
  bool StillListening(std::string_view Name, TSession* Session) const
  {
    auto It = Listeners.find(Name);
    return It != Listeners.end() &&
           std::find(It->second.begin(), It->second.end(), Session) != It->second.end();
  }

  // A name with aliases counts as listened to, even when no session is attached to the name
  // itself.
  bool HasListener(std::string_view Name) const
  {
    return Listeners.find(Name) != Listeners.end() || Aliases.find(Name) != Aliases.end();
  }

  void RemoveAlias(std::string_view Name, std::string_view Alias)
  {
    auto It = Aliases.find(Name);
    if (It == Aliases.end())
      return;
    std::erase(It->second, Alias);
    if (It->second.empty())
      Aliases.erase(It);
  }

  // Aliases are served before the name itself, and one level deep: the aliases of an alias are not
  // followed. A session attached to both the name and its alias gets the fragment under each.
  // Without any listener the fragment is lost, not kept for a later attach.
  void Post(std::string_view Name, std::string_view Fragment, bool Close)
  {
    if (auto Found = Aliases.find(Name); Found != Aliases.end())
    {
      // Copy: posting may run push callbacks, and stale aliases go.
      std::vector<std::string> List = Found->second;
      for (const std::string& Alias : List)
      {
        if (!HasListener(Alias))
          RemoveAlias(Name, Alias);
        else
          PostToListeners(Alias, Fragment, Close);
      }
    }
    PostToListeners(Name, Fragment, Close);
  }

  // Limits how often one path is announced. A change within ChangeThrottleTicks of the stamp is
  // dropped without renewing it, so a steady stream of changes still gets a notice through each
  // time the span has passed. A forced notice skips the test; it adds a stamp when there is none
  // but leaves an existing one as it is.
  void ObjectChanged(TConfigurableBase* Object, bool Forced)
  {
    if (Object == nullptr || Object->GetObjectPath().empty())
      return;
    const std::string& Path = Object->GetObjectPath();
    uint32_t Now = Tick();
    void* Stamp = nullptr;
    if (!Forced && ChangeStamps.TryGetValue(Path, Stamp, true))
    {
      if (Now - StampTick(Stamp) <= ChangeThrottleTicks)
        return;
      ChangeStamps.SetValue(Path, TickValue(Now), true);
    }
    else if (!ChangeStamps.Contains(Path, false))
    {
      if (ChangeStamps.Count() >= MaxChangeStamps)
        ChangeStamps.RemoveOldest();
      ChangeStamps.Add(Path, TickValue(Now));
    }
    // The notice says that the object changed but not what changed, so several changes can share
    // one.
    Post(Path, "\"objectchanged\": true", false);
  }

  // The cache stores pointers, so the tick number itself is kept in the pointer's bits. It must
  // not be followed or freed.
  static uint32_t StampTick(void* Value) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Value)); }
  static void* TickValue(uint32_t Tick) { return reinterpret_cast<void*>(static_cast<uintptr_t>(Tick)); }

  // Change stamps are keyed by the tree's own paths, so the tree's size
  // bounds them; this caps a tree that keeps renaming.
  static constexpr int32_t MaxChangeStamps = 65536;

  // Held by reference: clock, random source and history must outlive the handler.
  const TClockSource& Clock;
  const TRandomSource& Random;
  const TAjaxLogHistory& History;
  mutable TFixedCriticalSection Lock{this};
  // Name to the sessions that have an instance of it. The pointers do not own; Sessions does, so
  // each removal of an instance or a session must be repeated here.
  TTextMap<std::vector<TSession*>> Listeners;
  TTextMap<std::unique_ptr<TSession>> Sessions;
  // Name to the further names its posts are copied to. A list without entries is removed along
  // with its key.
  TTextMap<std::vector<std::string>> Aliases;
  TAnsiStringCache ChangeStamps;
  // Reused by the fetches of all sessions to spare allocations, which works because a fetch holds
  // the lock until it is done with it.
  std::vector<TLogEntry> LogCopy;
  uint64_t DroppedFragmentCount = 0;
  uint64_t DroppedInstanceCount = 0;
  uint64_t DroppedSessionCount = 0;
  TRateLimitedLog FragmentDrops;
  TRateLimitedLog InstanceDrops;
  TRateLimitedLog SessionDrops;
  // True just when both subscriptions are this handler's own, so that the destructor does not
  // cancel those of another bus.
  bool Subscribed = false;
};

namespace
{

// The subscription takes a plain function; Data is the handler that was given with it.
void ObjectChangeSubscriber(void* Data, TConfigurableBase* Object)
{
  static_cast<TAjaxMessageHandler*>(Data)->OnObjectChange(Object);
}

void CollectionChangeSubscriber(void* Data, TConfigurableCollection* Collection,
                                TConfigurableCollectionItem* Item, TCollectionChangeKind Kind)
{
  static_cast<TAjaxMessageHandler*>(Data)->OnCollectionChange(Collection, Item, Kind);
}

} // namespace

// Subscribes to both kinds of notices or to neither. When one is refused, the other is given back
// and the handler goes on working for direct posts.
TAjaxMessageHandler::TAjaxMessageHandler(const TClockSource& Clock, const TRandomSource& Random,
                                         const TAjaxLogHistory& History, bool SubscribeToConfiguration)
    : FImpl(std::make_unique<TImpl>(Clock, Random, History))
{
  if (!SubscribeToConfiguration)
    return;
  bool Objects = ObjectChangeNotifications().Subscribe(&ObjectChangeSubscriber, this);
  bool Collections = CollectionChangeNotifications().Subscribe(&CollectionChangeSubscriber, this);
  FImpl->Subscribed = Objects && Collections;
  if (!FImpl->Subscribed)
  {
    // Another bus holds the subscription; leave it to that one.
    if (Objects)
      ObjectChangeNotifications().Unsubscribe(&ObjectChangeSubscriber);
    if (Collections)
      CollectionChangeNotifications().Unsubscribe(&CollectionChangeSubscriber);
    Log(lsError, "AJAX messages: configuration change notices already go to another message bus");
  }
}

TAjaxMessageHandler::~TAjaxMessageHandler()
{
  // The notices carry a raw pointer to this handler, so they must stop before its state is
  // destroyed.
  if (FImpl->Subscribed)
  {
    ObjectChangeNotifications().Unsubscribe(&ObjectChangeSubscriber);
    CollectionChangeNotifications().Unsubscribe(&CollectionChangeSubscriber);
  }
}

// Creates the session when the ID is new, so no OpenSession is needed before. Attaching a second
// time just renews the session's last access.
bool TAjaxMessageHandler::AttachInstance(std::string_view SessionID, std::string_view Name)
{
  if (!ValidName(SessionID) || !ValidName(Name))
    return false;
  TLockGuard Guard(FImpl->Lock);
  FImpl->Attach(FImpl->FindOrCreateSession(SessionID), Name);
  return true;
}

std::string TAjaxMessageHandler::CreateTempInstance(std::string_view SessionID)
{
  if (!ValidName(SessionID))
    return {};
  TLockGuard Guard(FImpl->Lock);
  // Draws until no session listens to the name. The test and the attach happen under one lock, so
  // two callers cannot end up with the same name.
  std::string Name;
  do
    Name = "TMP" + std::to_string(FImpl->Random.NextInRange(0, 1000000));
  while (FImpl->Listeners.find(Name) != FImpl->Listeners.end());
  FImpl->Attach(FImpl->FindOrCreateSession(SessionID), Name);
  return Name;
}

void TAjaxMessageHandler::DestroyInstance(std::string_view SessionID, std::string_view Name)
{
  TLockGuard Guard(FImpl->Lock);
  if (TImpl::TSession* Session = FImpl->FindSession(SessionID))
    FImpl->DestroyInstance(*Session, Name);
}

void TAjaxMessageHandler::PostMessage(std::string_view Name, std::string_view Fragment, bool Close)
{
  TLockGuard Guard(FImpl->Lock);
  FImpl->Post(Name, Fragment, Close);
}

bool TAjaxMessageHandler::HasListener(std::string_view Name) const
{
  TLockGuard Guard(FImpl->Lock);
  return FImpl->HasListener(Name);
}

// The alias should have a listener before the next post on Name: Post removes an alias that has
// neither listeners nor aliases of its own. Adding the same alias twice has no effect, so nothing
// is sent double.
void TAjaxMessageHandler::AddAlias(std::string_view Name, std::string_view Alias)
{
  if (!ValidName(Name) || !ValidName(Alias))
    return;
  TLockGuard Guard(FImpl->Lock);
  auto It = FImpl->Aliases.find(Name);
  if (It == FImpl->Aliases.end())
    It = FImpl->Aliases.emplace(std::string(Name), std::vector<std::string>()).first;
  std::vector<std::string>& List = It->second;
  if (std::find(List.begin(), List.end(), Alias) == List.end())
    List.emplace_back(Alias);
}

void TAjaxMessageHandler::RemoveAlias(std::string_view Name, std::string_view Alias)
{
  TLockGuard Guard(FImpl->Lock);
  FImpl->RemoveAlias(Name, Alias);
}

// For a caller that wants the notice out regardless of the throttle; notices from the
// configuration come through OnObjectChange and are throttled.
void TAjaxMessageHandler::PostObjectChanged(TConfigurableBase* Object)
{
  TLockGuard Guard(FImpl->Lock);
  FImpl->ObjectChanged(Object, true);
}

void TAjaxMessageHandler::OnObjectChange(TConfigurableBase* Object)
{
  TLockGuard Guard(FImpl->Lock);
  FImpl->ObjectChanged(Object, false);
}

// Posts on the collection's path, with the item's name as the value, because the listeners of the
// collection are the ones to update their list. These notices are not throttled, since each names
// a different event. Other kinds of change are ignored.
void TAjaxMessageHandler::OnCollectionChange(TConfigurableCollection* Collection,
                                             TConfigurableCollectionItem* Item, int32_t Kind)
{
  if (Collection == nullptr || Item == nullptr || Collection->GetObjectPath().empty())
    return;
  const char* Key = Kind == cnAdded      ? "\"objectadded\": \""
                    : Kind == cnDeleting ? "\"objectdeleted\": \""
                                         : nullptr;
  if (Key == nullptr)
    return;
  // Built before the lock is taken, so that other threads do not wait for the escaping.
  std::string Fragment = Key + EscapeItemText(Item->GetObjectName()) + "\"";
  TLockGuard Guard(FImpl->Lock);
  FImpl->Post(Collection->GetObjectPath(), Fragment, false);
}

// Appends to Items the new log records first, then the queued fragments in the order the instances
// were attached. False means an unknown session as well as one with nothing new.
bool TAjaxMessageHandler::FetchMessages(std::string_view SessionID, std::vector<std::string>& Items)
{
  TLockGuard Guard(FImpl->Lock);
  TImpl::TSession* Session = FImpl->FindSession(SessionID);
  if (Session == nullptr)
    return false;
  bool Found = false;
  Session->LastAccess = FImpl->Tick();
  FImpl->History.CopySince(FImpl->LogCopy, Session->NextLogID);
  for (const TLogEntry& Record : FImpl->LogCopy)
    Items.push_back(FormatLogRecord(Record));
  if (!FImpl->LogCopy.empty())
  {
    // After records up to 41 the next fetch asks from 42, so no record is sent twice.
    Session->NextLogID = FImpl->LogCopy.back().SequenceNumber + 1;
    Found = true;
  }
  if (!Session->Pending)
    return Found;
  bool Left = false;
  std::string Fragment;
  for (auto& Instance : Session->Instances)
  {
    while (Instance->Queue.Pop(Fragment))
    {
      Instance->QueuedBytes -= Fragment.size();
      // The closed mark goes out with the last queued fragment; on an earlier one the browser
      // would end the instance too soon.
      AppendItem(Items, Instance->Name, Fragment, Instance->Close && Instance->Queue.IsEmpty());
      // Tested after the append, and log records count too. Once the limit is passed, each further
      // instance with waiting fragments still delivers one, so a busy instance cannot hold up the
      // others.
      if (Items.size() > MaxPollItems)
        break;
    }
    Left = Left || !Instance->Queue.IsEmpty();
  }
  // Stays set when the limit left fragments behind, so that the next fetch goes on with them.
  Session->Pending = Left;
  // A closed instance whose last fragment went out ends here; the names are
  // copied first because ending one changes the list.
  std::vector<std::string> Ended;
  for (auto It = Session->Instances.rbegin(); It != Session->Instances.rend(); ++It)
    if ((*It)->Close && (*It)->Queue.IsEmpty())
      Ended.push_back((*It)->Name);
  for (const std::string& Name : Ended)
    FImpl->DestroyInstance(*Session, Name);
  return true;
}

// On an existing session this resets the place in the log; its instances and their queues stay.
void TAjaxMessageHandler::OpenSession(std::string_view SessionID, int64_t NextLogRecordID)
{
  if (!ValidName(SessionID))
    return;
  TLockGuard Guard(FImpl->Lock);
  TImpl::TSession& Session = FImpl->FindOrCreateSession(SessionID);
  Session.NextLogID = NextLogRecordID;
  Session.LastAccess = FImpl->Tick();
}

void TAjaxMessageHandler::EndSession(std::string_view SessionID)
{
  TLockGuard Guard(FImpl->Lock);
  FImpl->RemoveSession(SessionID);
}

// Ignored for an unknown session. Fragments queued before are not pushed afterwards but wait for a
// fetch.
void TAjaxMessageHandler::SetPushCallback(std::string_view SessionID, TAjaxPushCallback Callback)
{
  TLockGuard Guard(FImpl->Lock);
  if (TImpl::TSession* Session = FImpl->FindSession(SessionID))
    Session->Push = std::move(Callback);
}

void TAjaxMessageHandler::ClearPushCallback(std::string_view SessionID)
{
  TLockGuard Guard(FImpl->Lock);
  if (TImpl::TSession* Session = FImpl->FindSession(SessionID))
    Session->Push = nullptr;
}

void TAjaxMessageHandler::Housekeeping()
{
  try
  {
    TLockGuard Guard(FImpl->Lock);
    uint32_t Now = FImpl->Tick();
    // Entries beyond the throttle act as absent ones: drop every stale one
    // from the least recently used end.
    while (FImpl->ChangeStamps.Count() > 0 &&
           Now - TImpl::StampTick(FImpl->ChangeStamps.GetOldestValue()) > ChangeStampLifetimeTicks)
      FImpl->ChangeStamps.RemoveOldest();
    // The IDs are copied first because RemoveSession erases from the map this loop walks. Idle
    // time counts from the last open, attach or fetch; posts do not renew it, and a session with a
    // push callback is exempt.
    std::vector<std::string> Idle;
    for (auto& [ID, Session] : FImpl->Sessions)
      if (!Session->Push && Now - Session->LastAccess > MaxIdleTicks)
        Idle.push_back(ID);
    for (const std::string& ID : Idle)
      FImpl->RemoveSession(ID);
  }
  catch (const std::exception& E)
  {
    LogInternalException("ABF2342AEBED2321", E);
  }
}

// "[VPN] [Office] up" gives "TUNNELLIST.Office": after the first tag the rest is " [Office] up",
// with brackets at 1 and 8, so 6 characters from 2 are taken. "[VPN] up" gives "TUNNELLIST", and a
// message with another tag or none gives an empty path.
std::string TAjaxMessageHandler::LogRecordObjectPath(std::string_view Message)
{
  if (Message.empty() || Message.front() != '[')
    return {};
  size_t Close = Message.find(']');
  if (Close == std::string_view::npos || Message.substr(1, Close - 1) != "VPN")
    return {};
  std::string_view Rest = Message.substr(Close + 1);
  size_t Open = Rest.find('[');
  if (Open == std::string_view::npos)
    return "TUNNELLIST";
  size_t End = Rest.find(']', Open + 1);
  if (End == std::string_view::npos)
    return "TUNNELLIST";
  return "TUNNELLIST." + std::string(Rest.substr(Open + 1, End - Open - 1));
}

// The path is cut from the message and may hold the same arbitrary bytes, so both are escaped.
std::string TAjaxMessageHandler::FormatLogRecord(const TLogEntry& Record)
{
  std::string Item = "{ \"instance\": \"log\", \"logrecord\": { \"id\": ";
  Item += std::to_string(Record.SequenceNumber);
  Item += ", \"Timestamp\": \"";
  Item += DateTimeToISO8601Str(Record.TimeStamp);
  Item += "\", \"Severity\": \"";
  Item += SeverityName(Record.Severity);
  Item += "\", \"Object\": \"";
  Item += EscapeItemText(LogRecordObjectPath(Record.Message()));
  Item += "\", \"Message\": \"";
  Item += EscapeItemText(Record.Message());
  Item += "\"}}";
  return Item;
}

// Counts since the handler was created; unlike the rate-limited log lines, it misses no drop.
uint64_t TAjaxMessageHandler::DroppedFragments() const
{
  TLockGuard Guard(FImpl->Lock);
  return FImpl->DroppedFragmentCount;
}

uint64_t TAjaxMessageHandler::DroppedInstances() const
{
  TLockGuard Guard(FImpl->Lock);
  return FImpl->DroppedInstanceCount;
}

uint64_t TAjaxMessageHandler::DroppedSessions() const
{
  TLockGuard Guard(FImpl->Lock);
  return FImpl->DroppedSessionCount;
}

int32_t TAjaxMessageHandler::SessionCount() const
{
  TLockGuard Guard(FImpl->Lock);
  return static_cast<int32_t>(FImpl->Sessions.size());
}

// An unknown session gives 0, the same as one without instances.
int32_t TAjaxMessageHandler::InstanceCount(std::string_view SessionID) const
{
  TLockGuard Guard(FImpl->Lock);
  TImpl::TSession* Session = FImpl->FindSession(SessionID);
  return Session != nullptr ? static_cast<int32_t>(Session->Instances.size()) : 0;
}

bool TAjaxMessageHandler::HasInstance(std::string_view SessionID, std::string_view Name) const
{
  TLockGuard Guard(FImpl->Lock);
  TImpl::TSession* Session = FImpl->FindSession(SessionID);
  return Session != nullptr && Session->Find(Name) != nullptr;
}

size_t TAjaxMessageHandler::QueuedBytes(std::string_view SessionID, std::string_view Name) const
{
  TLockGuard Guard(FImpl->Lock);
  TImpl::TSession* Session = FImpl->FindSession(SessionID);
  const TImpl::TInstance* Instance = Session != nullptr ? Session->Find(Name) : nullptr;
  return Instance != nullptr ? Instance->QueuedBytes : 0;
}

bool TAjaxMessageHandler::PendingFlag(std::string_view SessionID) const
{
  TLockGuard Guard(FImpl->Lock);
  TImpl::TSession* Session = FImpl->FindSession(SessionID);
  return Session != nullptr && Session->Pending;
}

} // namespace corvalin
