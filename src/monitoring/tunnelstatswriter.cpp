/*
 * Carries statistics messages from the posting threads to the monitoring clients on one writer
 * thread. A poster takes a block or a batch from a free queue, fills it and queues it; the writer
 * pops it, updates its store of latest values, hands a line to each connection watching that
 * object and returns the memory to its free queue. New connections come through a queue of their
 * own and are sent the stored values before any later message is processed. Store, id pools and
 * adopted connections need no lock because only the writer touches them; posters see the watch
 * list under a mutex, and atomics.
 */
#include "monitoring/tunnelstatswriter.h"

#include "foundation/log.h"
#include "foundation/urlencoding.h"
#include "routingcore/routeregistry.h"

#include <algorithm>
#include <exception>

namespace corvalin
{

namespace
{

constexpr uint32_t MessageWaitMs = 1000;
constexpr int32_t FlushEveryMessages = 32;
constexpr int32_t SendBuffer = 1024 * 1024;
constexpr int32_t ModuleSlotsSendBuffer = 256 * 1024;
// How far past the last record found a name is looked for by its hash
// before the index is asked: a few cache lines of hashes, more than an idle
// tunnel's records between two figures that moved.
constexpr size_t HashesAhead = 64;

// Queued as a message to end the writer's wait at once (a new connection, the stop).
uint8_t GWakeMarker = 0;

} // namespace

// Batches travel in the same queue as single blocks and carry no mark of their own; BatchOf tells
// them apart by address.
struct TTunnelStatsOutputV2Writer::TMessageBatch
{
  int32_t Count = 0;
  uint8_t Blocks[size_t(BatchMessages) * TTunnelStatsMessage::Size];
};

TTunnelStatsOutputV2Writer::TTunnelStatsOutputV2Writer(const TClockSource& Clock, const TRandomSource& Random,
                                                       uint32_t PostWaitMs, size_t IdTableEntries)
    : TVThread("TTunnelStatsOutputV2Writer"), FClock(Clock), FRandom(Random), FPostWaitMs(PostWaitMs),
      FBlocks(std::make_unique<uint8_t[]>(size_t(FreeBuffers) * TTunnelStatsMessage::Size)),
      FBatches(std::make_unique<TMessageBatch[]>(size_t(FreeBatches))), FIdTables{0, IdTableEntries}
{
  // The blocks are made once and only ever recycled: posting allocates nothing.
  for (int32_t I = 0; I < FreeBuffers; ++I)
    FFree.Push(FBlocks.get() + size_t(I) * TTunnelStatsMessage::Size);
  for (int32_t I = 0; I < FreeBatches; ++I)
    FFreeBatches.Push(&FBatches[size_t(I)]);
  FRecords.reserve(1024);
}

TTunnelStatsOutputV2Writer::~TTunnelStatsOutputV2Writer()
{
  // The flag is set before the wake, so a writer that was waiting finds it on its next loop test
  // instead of sleeping out its wait. The join must come before the members go, since the thread
  // uses them to its last line.
  Terminate();
  FMessages.Push(&GWakeMarker);
  WaitFor();
  // Connections that were queued but not adopted are held only as raw pointers in this queue, so
  // they are deleted here.
  while (void* Connection = FNewConnections.Pop())
    delete static_cast<TTunnelStatsOutputV2writerConnection*>(Connection);
}

// Another poster may take the entry that ended the wait, so each wait is followed by a new try
// and, if that fails, by a wait for the remaining time only. With MaxWaitMs 5000 and 1200 ms gone,
// the next wait is at most 3800 ms. MaxWaitMs 0 gives one try and no wait.
void* TTunnelStatsOutputV2Writer::TakeFree(TWaitableThreadPointerQueue& Queue, uint32_t MaxWaitMs)
{
  if (void* Free = Queue.Pop())
    return Free;
  const int64_t Start = FClock.Milliseconds();
  for (;;)
  {
    const int64_t Waited = FClock.Milliseconds() - Start;
    if (Waited >= int64_t(MaxWaitMs))
      return nullptr;
    FClock.WaitForData(Queue, uint32_t(int64_t(MaxWaitMs) - Waited));
    if (void* Free = Queue.Pop())
      return Free;
  }
}

bool TTunnelStatsOutputV2Writer::PostMessage(int32_t Kind, std::string_view Object, std::string_view Item,
                                             std::string_view Key, std::string_view Value)
{
  void* Block = TakeFree(FFree, FPostWaitMs);
  if (Block == nullptr)
  {
    // This count is part of Forgetting, so a poster that sends only changes learns that it has to
    // send everything again.
    FLostMessages.fetch_add(1, std::memory_order_release);
    return false;
  }
  TTunnelStatsMessage::Write(static_cast<uint8_t*>(Block), Kind, Object, Item, Key, Value);
  // From here the block belongs to the writer, which may already be recycling it; the poster must
  // not touch it again.
  FMessages.Push(Block);
  // Counted once queued: a poster that sees the count reads the store's
  // state after the deletion.
  if (Kind == skDeleteObject || Kind == skDeleteItem)
    FDeletions.fetch_add(1, std::memory_order_release);
  return true;
}

void TTunnelStatsOutputV2Writer::TBatch::Post(int32_t Kind, std::string_view Object, std::string_view Item,
                                              std::string_view Key, std::string_view Value)
{
  // One failed wait marks the whole run as starved. Without the flag, 1000 messages at 20 ms each
  // could hold the posting thread for 20 seconds; with it they cost one wait.
  if (FCurrent == nullptr && !FStarved)
  {
    FCurrent = static_cast<TMessageBatch*>(FWriter.TakeFree(FWriter.FFreeBatches, FMaxWaitMs));
    FStarved = FCurrent == nullptr;
    if (FCurrent != nullptr)
      FCurrent->Count = 0;
  }
  if (FCurrent == nullptr)
  {
    FWriter.FLostMessages.fetch_add(1, std::memory_order_release);
    return;
  }
  TTunnelStatsMessage::Write(FCurrent->Blocks + size_t(FCurrent->Count) * TTunnelStatsMessage::Size, Kind,
                             Object, Item, Key, Value);
  const bool Deletion = Kind == skDeleteObject || Kind == skDeleteItem;
  // A deletion sends the batch off even when it is not full, because FDeletions may rise only once
  // the deletion is queued. Values posted earlier in the run go ahead of it in the same batch, so
  // their order holds.
  if (++FCurrent->Count == BatchMessages || Deletion)
  {
    FWriter.FMessages.Push(FCurrent);
    FCurrent = nullptr;
  }
  // As PostMessage: counted once queued.
  if (Deletion)
    FWriter.FDeletions.fetch_add(1, std::memory_order_release);
}

void TTunnelStatsOutputV2Writer::TBatch::Flush()
{
  FStarved = false;
  if (FCurrent == nullptr)
    return;
  // An unfilled batch goes back to the free queue; otherwise the small pool would lose it for
  // good.
  if (FCurrent->Count > 0)
    FWriter.FMessages.Push(FCurrent);
  else
    FWriter.FFreeBatches.Push(FCurrent);
  FCurrent = nullptr;
}

// Compares addresses with the few batches that exist; null means a single block. The wake marker
// is neither and has to be sorted out before this is asked.
TTunnelStatsOutputV2Writer::TMessageBatch* TTunnelStatsOutputV2Writer::BatchOf(void* Pointer) const
{
  for (int32_t I = 0; I < FreeBatches; ++I)
    if (Pointer == &FBatches[size_t(I)])
      return &FBatches[size_t(I)];
  return nullptr;
}

bool TTunnelStatsOutputV2Writer::Watched(std::string_view Object) const
{
  // Spares the posters the lock while nobody watches anything.
  if (FWatchers.load(std::memory_order_acquire) == 0)
    return false;
  const std::lock_guard<std::mutex> Lock(FWatchLock);
  return std::find(FWatched.begin(), FWatched.end(), Object) != FWatched.end();
}

// An object is entered once per connection, duplicates included. With two clients on one object,
// Unwatch for the first removes one entry and Watched stays true for the second.
void TTunnelStatsOutputV2Writer::Watch(const std::string& Object)
{
  const std::lock_guard<std::mutex> Lock(FWatchLock);
  FWatched.push_back(Object);
  FWatchers.store(int32_t(FWatched.size()), std::memory_order_release);
}

void TTunnelStatsOutputV2Writer::Unwatch(const std::string& Object)
{
  const std::lock_guard<std::mutex> Lock(FWatchLock);
  const auto It = std::find(FWatched.begin(), FWatched.end(), Object);
  if (It != FWatched.end())
    FWatched.erase(It);
  FWatchers.store(int32_t(FWatched.size()), std::memory_order_release);
}

void TTunnelStatsOutputV2Writer::PostValue(const std::string& Object, const std::string& Item,
                                           const std::string& Key, const std::string& Value)
{
  PostMessage(skItemValue, Object, Item, Key, Value);
}

void TTunnelStatsOutputV2Writer::DeleteObject(const std::string& Object)
{
  PostMessage(skDeleteObject, Object, "", "", "");
}

void TTunnelStatsOutputV2Writer::DeleteValue(const std::string& Object, const std::string& Item)
{
  PostMessage(skDeleteItem, Object, Item, "", "");
}

void TTunnelStatsOutputV2Writer::AddMonitorConnection(const std::string& User, const std::string& Object,
                                                      std::unique_ptr<TBasicTCPSocket> Socket, int32_t Level,
                                                      const std::string& Peer, const std::string& Address,
                                                      TStatsMonitorSession Session)
{
  try
  {
    // The encoded form is what the writer later compares with the object names in messages and
    // records, so posted names match only in that form.
    const std::string Encoded = URLEncode(Object);
    Log(lsInformational, "Got Monitor connection for object " + Encoded + " from " + Peer + " (" + Address +
                             "), user " + User);
    if (Socket)
    {
      Socket->SetNonBlocking();
      if (Encoded == "ModuleSlots")
      {
        Socket->SetNoDelay(true);
        Socket->SetSendBufferForce(ModuleSlotsSendBuffer);
      }
      else
        Socket->SetSendBufferForce(SendBuffer);
    }
    FNewConnections.Push(new TTunnelStatsOutputV2writerConnection(User, Encoded, std::move(Socket), Level,
                                                                  std::move(Session), FRandom, &FIdTables));
    // The marker follows the connection. The other way round, the writer could use up the marker
    // while the connection queue is still empty and adopt the client only after its next wait.
    FMessages.Push(&GWakeMarker);
  }
  catch (const std::exception& E)
  {
    LogInternalException("D14CF76138395BF6", E);
  }
}

void TTunnelStatsOutputV2Writer::SendStored(TTunnelStatsOutputV2writerConnection& Connection,
                                            const TRecord& Record) const
{
  switch (Record.Kind)
  {
  case skValue:
    Connection.SendValue('V', Record.Id, Record.FullName, Record.Value);
    break;
  case skItemValue:
    Connection.SendValue('I', Record.Id, Record.FullName, Record.Value);
    break;
  case skDetailValue:
    if (Connection.Level() >= 3)
      Connection.SendValue('V', Record.Id, Record.FullName, Record.Value);
    break;
  default:
    break;
  }
}

// Sends in store order, which is the order in which the names were first posted, as removals keep
// the order of the rest.
void TTunnelStatsOutputV2Writer::Replay(TTunnelStatsOutputV2writerConnection& Connection) const
{
  for (const TRecord& Record : FRecords)
    if (Record.Object == Connection.Object())
      SendStored(Connection, Record);
}

void TTunnelStatsOutputV2Writer::AdoptConnections()
{
  while (void* Pointer = FNewConnections.Pop())
  {
    std::unique_ptr<TTunnelStatsOutputV2writerConnection> Connection(
        static_cast<TTunnelStatsOutputV2writerConnection*>(Pointer));
    // The unique_ptr already owns the connection, so skipping it here also destroys it.
    if (FConnections.size() >= ConnectionLimit)
    {
      FDroppedConnections.fetch_add(1, std::memory_order_relaxed);
      Log(lsWarning, "Too many monitor connections, closing the one for object " + Connection->Object() +
                         " of user " + Connection->User());
      continue;
    }
    // Replay and adoption happen with no message processed in between, so the client neither
    // misses a change nor gets one twice.
    Replay(*Connection);
    Watch(Connection->Object());
    FConnections.push_back(std::move(Connection));
  }
}

// Must run after the watchers were told, since it frees the record numbers for reuse. Object and
// Item must not be views into FRecords, whose strings move during the removal.
void TTunnelStatsOutputV2Writer::RemoveRecords(std::string_view Object, const std::string_view* Item)
{
  const auto Gone = [&](const TRecord& Record)
  { return Record.Object == Object && (Item == nullptr || Record.Item == *Item); };
  const auto Pool = FIds.find(std::string(Object));
  if (Pool == FIds.end())
    return;
  // Taken before remove_if: what it leaves behind the end is moved from.
  // Every watcher of the object has forgotten these records already, so
  // their numbers may serve the object's next names.
  const size_t Free = Pool->second.Free.size();
  for (const TRecord& Record : FRecords)
    if (Gone(Record))
      Pool->second.Free.push_back(Record.Id);
  if (Pool->second.Free.size() == Free)
    return;
  // An object without records starts again from 0.
  if (Pool->second.Free.size() == Pool->second.Next)
    FIds.erase(Pool);
  // Places behind a removed record shift: when place 1 of 0 to 4 goes, the former place 2 becomes
  // 1. Index and hash list are therefore rebuilt whole.
  FRecords.erase(std::remove_if(FRecords.begin(), FRecords.end(), Gone), FRecords.end());
  FNextGuess = 0;
  FIndex.clear();
  FNameHashes.clear();
  for (size_t I = 0; I < FRecords.size(); ++I)
  {
    FIndex.emplace(FRecords[I].FullName, I);
    FNameHashes.push_back(std::hash<std::string>{}(FRecords[I].FullName));
  }
}

// The watchers come first because the numbers to forget are read from the records. The prefix may
// reach further than the removal: deleting item "eth1" of "a" uses the prefix "a.eth1", so the
// number of "a.eth10.rx" is forgotten too, while RemoveRecords compares the item exactly and keeps
// that record and its value.
void TTunnelStatsOutputV2Writer::Delete(std::string_view Object, std::string_view Prefix,
                                        const std::string_view* Item)
{
  // A watcher knows names of its object only, and each of them is still in
  // the store: those that begin with the prefix are what the client forgets.
  for (auto& Connection : FConnections)
  {
    if (Connection->Object() != Object)
      continue;
    Connection->SendDelete(Prefix);
    for (const TRecord& Record : FRecords)
      if (Record.Object == Object && std::string_view(Record.FullName).substr(0, Prefix.size()) == Prefix)
        Connection->Forget(Record.Id);
  }
  RemoveRecords(Object, Item);
}

// Looks at up to 64 hashes from FNextGuess on, then falls back to the index. With FNextGuess 10
// and 500 records, places 10 to 73 are tried. An equal hash is confirmed by the name, as different
// names may share one.
size_t TTunnelStatsOutputV2Writer::FindRecord(const std::string& Name, size_t Hash)
{
  size_t Place = FRecords.size();
  const size_t End = std::min(FRecords.size(), FNextGuess + HashesAhead);
  for (size_t I = FNextGuess; I < End; ++I)
    if (FNameHashes[I] == Hash && FRecords[I].FullName == Name)
    {
      Place = I;
      break;
    }
  if (Place == FRecords.size())
    if (const auto Found = FIndex.find(Name); Found != FIndex.end())
      Place = Found->second;
  // After a hit on the last record, or a miss, the guess lies at or past the end; the loop above
  // then does nothing and the next name goes to the index, whose hit sets the guess again.
  FNextGuess = Place + 1;
  return Place;
}

void TTunnelStatsOutputV2Writer::Process(const uint8_t* Block)
{
  // The texts are views into Block, so the block may be recycled only after this method returns.
  const TTunnelStatsMessage Message = TTunnelStatsMessage::Read(Block);
  switch (Message.Kind)
  {
  case skDeleteObject:
    Delete(Message.Object, Message.Object, nullptr);
    break;
  case skDeleteItem:
  {
    FName.assign(Message.Object).push_back('.');
    FName.append(Message.Item);
    Delete(Message.Object, FName, &Message.Item);
    break;
  }
  case skDetailValue:
  case skValue:
  case skItemValue:
  {
    FName.clear();
    TTunnelStatsMessage::AppendFullName(FName, Message);
    const size_t Hash = std::hash<std::string>{}(FName);
    const size_t Place = FindRecord(FName, Hash);
    const TRecord* Record = nullptr;
    if (Place < FRecords.size())
    {
      FRecords[Place].Value.assign(Message.Value);
      Record = &FRecords[Place];
    }
    else if (FRecords.size() < StoreLimit)
    {
      // A freed number is used before a new one. With Next 3 and Free holding 1, the name gets 1
      // and Next stays 3; with Free empty it gets 3 and Next becomes 4.
      TIdPool& Pool = FIds[std::string(Message.Object)];
      uint32_t Id = Pool.Next;
      if (Pool.Free.empty())
        ++Pool.Next;
      else
      {
        Id = Pool.Free.back();
        Pool.Free.pop_back();
      }
      FRecords.push_back({std::string(Message.Object), std::string(Message.Item), FName,
                          std::string(Message.Value), Message.Kind, Id});
      FIndex.emplace(FName, FRecords.size() - 1);
      FNameHashes.push_back(Hash);
      FNextGuess = FRecords.size();
      Record = &FRecords.back();
    }
    else
    {
      // A full store still takes new values for names it holds; only a new name is turned away,
      // and no client gets a line for it.
      FRefusedNames.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The line follows the message's kind; the record keeps its first one.
    const char Letter = Message.Kind == skItemValue ? 'I' : 'V';
    for (auto& Connection : FConnections)
      if (Connection->Object() == Message.Object)
      {
        if (Message.Kind == skDetailValue && Connection->Level() < 3)
          continue;
        Connection->SendValue(Letter, Record->Id, Record->FullName, Record->Value);
      }
    break;
  }
  default:
    break;
  }
}

void TTunnelStatsOutputV2Writer::FlushAll()
{
  for (auto& Connection : FConnections)
    Connection->Flush();
}

void TTunnelStatsOutputV2Writer::CloseFailed()
{
  for (auto It = FConnections.begin(); It != FConnections.end();)
  {
    if (!(*It)->Failed())
    {
      ++It;
      continue;
    }
    FDroppedConnections.fetch_add(1, std::memory_order_relaxed);
    std::string Line = "Closed Monitor connection for object " + (*It)->Object() + ", user " + (*It)->User();
    const bool TablesFull = (*It)->TablesFull();
    if (TablesFull)
      Line += ": the id tables of all monitor connections would pass their limit of " +
              std::to_string(FIdTables.Limit) + " entries";
    Log(TablesFull ? lsWarning : lsInformational, Line);
    // Has to come before the erase, which destroys the connection that holds the name.
    Unwatch((*It)->Object());
    It = FConnections.erase(It);
  }
  // The table count itself belongs to the writer; other threads read this atomic copy, taken after
  // the closed clients are gone.
  FIdTableEntries.store(FIdTables.Entries, std::memory_order_relaxed);
}

void TTunnelStatsOutputV2Writer::Execute()
{
  SetStarted();
  try
  {
    while (!Terminated())
    {
      AdoptConnections();
      // Slow clients get what waits for them even while nothing changes.
      FlushAll();
      CloseFailed();
      // A timeout starts the next round, so waiting output is tried again about once a second when
      // nothing is posted.
      if (!FClock.WaitForData(FMessages, MessageWaitMs))
        continue;
      // A steady stream of posts still lets the gathered lines out: once
      // per feed batch, or every FlushEveryMessages single posts.
      int32_t Unflushed = 0;
      while (void* Block = FMessages.Pop())
      {
        if (Block == &GWakeMarker)
        {
          AdoptConnections();
          continue;
        }
        TMessageBatch* Many = BatchOf(Block);
        const int32_t Count = Many != nullptr ? Many->Count : 1;
        for (int32_t I = 0; I < Count; ++I)
        {
          // Caught per message, so one that fails costs neither the rest of its batch nor the
          // return of its memory to the free queue.
          try
          {
            Process(Many != nullptr ? Many->Blocks + size_t(I) * TTunnelStatsMessage::Size
                                    : static_cast<const uint8_t*>(Block));
          }
          catch (const std::exception& E)
          {
            LogInternalException("TunnelStatsOutputV2Writer", E);
          }
        }
        if (Many != nullptr)
          FFreeBatches.Push(Many);
        else
          FFree.Push(Block);
        // A full batch of 128 passes the threshold of 32 alone and is flushed at once; single
        // posts flush at the 32nd. A smaller rest goes out at the top of the outer loop once the
        // queue is empty.
        Unflushed += Count;
        if (Unflushed >= FlushEveryMessages)
        {
          FlushAll();
          Unflushed = 0;
        }
        // A failed client only skips its lines until then.
        CloseFailed();
      }
    }
  }
  catch (const std::exception& E)
  {
    LogInternalException("TTunnelStatsOutputV2Writer", E);
  }
  // Runs after a normal stop and after an exception alike, so Watched answers false once the
  // writer has ended.
  FConnections.clear();
  FIdTableEntries.store(FIdTables.Entries, std::memory_order_relaxed);
  const std::lock_guard<std::mutex> Lock(FWatchLock);
  FWatched.clear();
  FWatchers.store(0, std::memory_order_release);
}

// An unknown type and a known type without targets both give an empty text, so the caller cannot
// tell them apart by the result.
std::string ListStatsMonitorObjects(TRouteRegistry& Registry, const std::string& Type)
{
  uint8_t Mask = 0;
  if (Type == "tunnels")
    Mask = KindMask(tkVPNTunnel);
  else if (Type == "clients")
    Mask = KindMask(tkVPNClient);
  else
    return std::string();
  std::string Text;
  for (const std::string& Name : Registry.GetTargetNames(Mask))
    Text.append(Name).push_back('\n');
  return Text;
}

} // namespace corvalin
