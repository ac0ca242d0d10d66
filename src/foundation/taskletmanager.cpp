#include "foundation/taskletmanager.h"

#include "foundation/hashdictionaries.h"
#include "foundation/log.h"
#include "foundation/monotonicclock.h"
#include "foundation/priorityqueue.h"
#include "foundation/taskletthreads.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace corvalin
{

namespace
{

constexpr int32_t QueueCapacity = 1024;

static_assert(sizeof(TTaskletMethodKey) == sizeof(T128BitKey));

T128BitKey DictionaryKey(const TTaskletMethodKey& Method)
{
  T128BitKey Key;
  std::memcpy(Key.Bytes, &Method, sizeof Key.Bytes);
  return Key;
}

// Running counts ride in the dictionary's pointer values.
intptr_t CountOf(const void* Value)
{
  return reinterpret_cast<intptr_t>(Value);
}

void* AsValue(intptr_t Count)
{
  return reinterpret_cast<void*>(Count);
}

int64_t DueOf(const TTaskletInfo* Info)
{
  return Info->Due;
}

int64_t DeferralEndOf(const TTaskletInfo* Info)
{
  return Info->Due + Info->MaxDeferral;
}

template <int64_t (*Order)(const TTaskletInfo*)>
int32_t Earlier(void*, void* A, void* B)
{
  const int64_t TimeA = Order(static_cast<const TTaskletInfo*>(A));
  const int64_t TimeB = Order(static_cast<const TTaskletInfo*>(B));
  return TimeA < TimeB ? 1 : TimeA > TimeB ? -1 : 0;
}

} // namespace

// What only the main loop touches besides the pool.
struct TTaskletManager::TTables
{
  std::unique_ptr<TPriorityQueue> MakeHeap(TPriorityQueueCompare Compare)
  {
    return std::make_unique<TPriorityQueue>(Compare, nullptr, &NodeCache);
  }

  // Declared first, so that it is freed after the heaps whose nodes it holds.
  TPriorityQueueMemoryCacheManager NodeCache;
  // By Due, earliest first.
  std::unique_ptr<TPriorityQueue> TimerHeap = MakeHeap(&Earlier<DueOf>);
  // By the end of the deferral, earliest first.
  std::unique_ptr<TPriorityQueue> DeferredHeap = MakeHeap(&Earlier<DeferralEndOf>);
  // What a purge rebuilds each heap into.
  std::unique_ptr<TPriorityQueue> SpareTimerHeap = MakeHeap(&Earlier<DueOf>);
  std::unique_ptr<TPriorityQueue> SpareDeferredHeap = MakeHeap(&Earlier<DeferralEndOf>);
  // Records handed to workers and not yet back, per method.
  T128BitDictionary RunningCounts;
  // Removals waiting for a running method: the first, the rest chained.
  T128BitDictionary RemovalWaiters;
};

TTaskletManager::TTaskletManager(const TClockSource& Clock, std::unique_ptr<TCPUUsageMonitor> CPUMonitor)
    : FClock(Clock), FPool(sizeof(TTaskletInfo), RecordsPerChunk), FFreeQueue(QueueCapacity),
      FReadyQueue(QueueCapacity), FRequestQueue(QueueCapacity), FTables(std::make_unique<TTables>()),
      FCPUMonitor(CPUMonitor ? std::move(CPUMonitor) : std::make_unique<TCPUUsageMonitor>())
{
  FPool.SetName("TaskletInfoMemCache");
  Refill();
  for (int32_t I = 0; I < WorkerCount; ++I)
    FWorkers.push_back(TVThread::CreateRunning<TTaskletThread>(FReadyQueue, *this));
}

TTaskletManager::~TTaskletManager()
{
  for (auto& Worker : FWorkers)
    Worker->Terminate();
  FReadyQueue.Event().SetEvent();
  FWorkers.clear();
  // Nobody will take requests any more, and no remover may be left waiting.
  // With the workers gone every dispatched record is either back on the
  // request queue or still unrun on the ready queue: settling both brings
  // every running count to zero, which releases the waiting removers.
  while (auto* Info = static_cast<TTaskletInfo*>(FRequestQueue.Pop()))
  {
    if (Info->State == tsOneShot || Info->State == tsPeriodic)
      ReleaseRunning(Info->Key());
    else if (Info->State == tsRemoval && Info->Event)
      Info->Event->SetEvent();
  }
  while (auto* Info = static_cast<TTaskletInfo*>(FReadyQueue.Pop()))
    ReleaseRunning(Info->Key());
  // The records themselves go with the pool.
}

TTaskletInfo* TTaskletManager::TakeBlankRecord()
{
  auto* Info = static_cast<TTaskletInfo*>(FFreeQueue.Pop());
  if (!Info)
    throw ETooManyQueuedTasksException();
  return Info;
}

void TTaskletManager::FreeRecord(TTaskletInfo* Info)
{
  *Info = TTaskletInfo();
  FFreeQueue.Push(Info);
}

void TTaskletManager::Register(TTaskletInfo* Info, int32_t InitialDelay, int32_t Interval,
                               int32_t MaxDeferral, TEventObject* Event, const TTaskletCompletion& Completion)
{
  Info->InitialDelay = InitialDelay;
  Info->Interval = Interval;
  Info->MaxDeferral = MaxDeferral;
  Info->Event = Event;
  Info->Completion = Completion;
  Info->State = Interval <= 0 ? tsNewOneShot : tsNewPeriodic;
  FRequestQueue.Push(Info);
}

namespace
{

template <typename TMethod>
void SetMethod(TTaskletInfo& Info, const TMethod& Method, TTaskletCallKind CallKind, int32_t Argument)
{
  Info.Code = reinterpret_cast<void (*)()>(Method.Code);
  Info.Object = Method.Object;
  Info.ClassName = Method.ClassName;
  Info.CallKind = CallKind;
  Info.Argument = Argument;
}

} // namespace

void TTaskletManager::AddTask(const TTaskletMethod& Method, int32_t InitialDelay, int32_t Interval,
                              int32_t MaxDeferral, TEventObject* Event, const TTaskletCompletion& Completion)
{
  TTaskletInfo* Info = TakeBlankRecord();
  SetMethod(*Info, Method, ckMethod, 0);
  Register(Info, InitialDelay, Interval, MaxDeferral, Event, Completion);
}

void TTaskletManager::AddBooleanTask(const TBooleanTaskletMethod& Method, int32_t InitialDelay,
                                     int32_t Interval, int32_t MaxDeferral, bool Argument,
                                     TEventObject* Event, const TTaskletCompletion& Completion)
{
  TTaskletInfo* Info = TakeBlankRecord();
  SetMethod(*Info, Method, ckBooleanMethod, Argument ? 1 : 0);
  Register(Info, InitialDelay, Interval, MaxDeferral, Event, Completion);
}

void TTaskletManager::AddIntegerTask(const TIntegerTaskletMethod& Method, int32_t InitialDelay,
                                     int32_t Interval, int32_t MaxDeferral, int32_t Argument,
                                     TEventObject* Event, const TTaskletCompletion& Completion)
{
  TTaskletInfo* Info = TakeBlankRecord();
  SetMethod(*Info, Method, ckIntegerMethod, Argument);
  Register(Info, InitialDelay, Interval, MaxDeferral, Event, Completion);
}

void TTaskletManager::RemoveTask(const TTaskletMethodKey& Method)
{
  TTaskletInfo* Info = TakeBlankRecord();
  Info->Code = reinterpret_cast<void (*)()>(Method.Code);
  Info->Object = reinterpret_cast<void*>(Method.Object);
  Info->CallKind = ckRemoval;
  Info->State = tsRemoval;
  const TTaskletInfo* Current = TTaskletThread::CurrentTasklet();
  if (Current && Current->Key() == Method)
  {
    // Waiting here would wait for this very run to end.
    FRequestQueue.Push(Info);
    return;
  }
  TEventObject Done(false, false);
  Info->Event = &Done;
  FRequestQueue.Push(Info);
  Done.WaitFor(InfiniteTimeout);
}

void TTaskletManager::InterruptMainLoop()
{
  FStopping.store(true, std::memory_order_release);
  FRequestQueue.Event().SetEvent();
}

void TTaskletManager::ResumeMainLoop()
{
  FStopping.store(false, std::memory_order_release);
}

int32_t TTaskletManager::TimerCount() const
{
  return FTables->TimerHeap->Count();
}

int32_t TTaskletManager::DeferredCount() const
{
  return FTables->DeferredHeap->Count();
}

void TTaskletManager::Refill()
{
  int32_t Free = FFreeQueue.GetCount();
  const int32_t Ready = FReadyQueue.GetCount();
  for (; Free < ReserveCount && Free + Ready < BacklogLimit; ++Free)
    FFreeQueue.Push(new (FPool.Alloc()) TTaskletInfo());
}

bool TTaskletManager::MainLoopStep()
{
  if (Stopping())
    return false;
  try
  {
    Refill();
    int64_t Now = FClock.Milliseconds();
    if (FTables->TimerHeap->Count() == 0 && FTables->DeferredHeap->Count() == 0 &&
        FRequestQueue.GetCount() == 0)
    {
      if (!FClock.WaitForData(FRequestQueue, IdleWait))
        return true;
      // A request that came late in the wait is timed from its arrival.
      Now = FClock.Milliseconds();
    }
    TakeRequests(Now);
    RunTimers(Now);
    if (FTables->DeferredHeap->Count() > 0)
      RunDeferred();
  }
  catch (const std::exception& E)
  {
    LogInternalException("AB23482C23919811", E);
  }
  return true;
}

void TTaskletManager::TakeRequests(int64_t Now)
{
  while (auto* Info = static_cast<TTaskletInfo*>(FRequestQueue.Pop()))
  {
    switch (Info->State)
    {
    case tsNewOneShot:
    case tsNewPeriodic:
      Info->State = Info->State == tsNewOneShot ? tsOneShot : tsPeriodic;
      Info->Due = Now + Info->InitialDelay;
      FTables->TimerHeap->Push(Info);
      break;
    case tsOneShot:
      ReleaseRunning(Info->Key());
      FreeRecord(Info);
      break;
    case tsPeriodic:
      if (ReleaseRunning(Info->Key()))
      {
        // From the previous due time: a late run is followed at once by the
        // next until the schedule has caught up.
        Info->Due += Info->Interval;
        FTables->TimerHeap->Push(Info);
      }
      else
        FreeRecord(Info);
      break;
    case tsRemoval:
      PurgeTask(Info->Key());
      WaitTaskIdle(Info);
      break;
    default:
      break;
    }
  }
}

bool TTaskletManager::HeldBack(const TTaskletInfo* Info, int64_t Now)
{
  return Info->MaxDeferral > 0 && DeferralEndOf(Info) > Now && FCPUMonitor->GetUsage() >= BusyPercentage;
}

void TTaskletManager::RunTimers(int64_t Now)
{
  TPriorityQueue& Timers = *FTables->TimerHeap;
  while (auto* Top = static_cast<TTaskletInfo*>(Timers.PeekValue()))
  {
    if (Top->Due > Now)
    {
      if (FTables->DeferredHeap->Count() > 0 || Stopping())
        return;
      const int64_t Wait = Top->Due - Now;
      if (Wait > IdleWait)
      {
        if (FRequestQueue.GetCount() == 0)
          FClock.WaitForData(FRequestQueue, IdleWait);
        return;
      }
      if (FRequestQueue.GetCount() > 0)
        return;
      FClock.WaitForData(FRequestQueue, static_cast<uint32_t>(Wait));
      Now = FClock.Milliseconds();
      continue;
    }
    Timers.Pop();
    if (HeldBack(Top, Now))
      FTables->DeferredHeap->Push(Top);
    else
      Dispatch(Top);
  }
}

void TTaskletManager::RunDeferred()
{
  TPriorityQueue& Deferred = *FTables->DeferredHeap;
  const int64_t Now = FClock.Milliseconds();
  while (auto* Top = static_cast<TTaskletInfo*>(Deferred.PeekValue()))
  {
    if (HeldBack(Top, Now))
      break;
    Deferred.Pop();
    Dispatch(Top);
  }
  // Look again a little later rather than spinning: the spinning would be
  // the very load the held-back runs wait out.
  if (auto* Top = static_cast<TTaskletInfo*>(Deferred.PeekValue()))
  {
    if (FRequestQueue.GetCount() > 0 || Stopping())
      return;
    int64_t Wait = std::min<int64_t>(DeferralEndOf(Top) - Now, DeferredRecheckInterval);
    if (auto* Next = static_cast<TTaskletInfo*>(FTables->TimerHeap->PeekValue()))
      Wait = std::min(Wait, Next->Due - Now);
    if (Wait > 0)
      FClock.WaitForData(FRequestQueue, static_cast<uint32_t>(Wait));
  }
}

void TTaskletManager::Dispatch(TTaskletInfo* Info)
{
  AddRunning(Info->Key());
  FReadyQueue.Push(Info);
}

void TTaskletManager::AddRunning(const TTaskletMethodKey& Method)
{
  auto [Node, Added] = FTables->RunningCounts.Insert(DictionaryKey(Method), AsValue(1));
  if (!Added)
    Node->Value = AsValue(CountOf(Node->Value) + 1);
}

bool TTaskletManager::ReleaseRunning(const TTaskletMethodKey& Method)
{
  const T128BitKey Key = DictionaryKey(Method);
  auto* Running = FTables->RunningCounts.Find(Key);
  if (!Running)
    return true;
  void* FirstRemoval = nullptr;
  const bool RemovalWaits = FTables->RemovalWaiters.TryGetValue(Key, FirstRemoval);
  if (CountOf(Running->Value) > 1)
  {
    Running->Value = AsValue(CountOf(Running->Value) - 1);
    // While a removal waits, no run of the method is scheduled again.
    return !RemovalWaits;
  }
  FTables->RunningCounts.Remove(Key);
  if (RemovalWaits)
  {
    FTables->RemovalWaiters.Remove(Key);
    ReleaseRemovers(static_cast<TTaskletInfo*>(FirstRemoval), true);
  }
  return !RemovalWaits;
}

void TTaskletManager::PurgeTask(const TTaskletMethodKey& Method)
{
  auto Purge = [&](std::unique_ptr<TPriorityQueue>& Heap, std::unique_ptr<TPriorityQueue>& Spare)
  {
    Spare->Clear();
    while (auto* Info = static_cast<TTaskletInfo*>(Heap->Pop()))
    {
      if (Info->Key() == Method)
        FreeRecord(Info);
      else
        Spare->Push(Info);
    }
    std::swap(Heap, Spare);
  };
  Purge(FTables->TimerHeap, FTables->SpareTimerHeap);
  Purge(FTables->DeferredHeap, FTables->SpareDeferredHeap);
}

void TTaskletManager::WaitTaskIdle(TTaskletInfo* Removal)
{
  const T128BitKey Key = DictionaryKey(Removal->Key());
  Removal->NextRemoval = nullptr;
  if (!FTables->RunningCounts.Find(Key))
  {
    ReleaseRemovers(Removal, false);
    return;
  }
  FWaitingRemovers.fetch_add(1, std::memory_order_release);
  auto [Node, Added] = FTables->RemovalWaiters.Insert(Key, Removal);
  if (!Added)
  {
    // A later removal of the same method waits for the same run.
    auto* First = static_cast<TTaskletInfo*>(Node->Value);
    Removal->NextRemoval = First->NextRemoval;
    First->NextRemoval = Removal;
  }
}

void TTaskletManager::ReleaseRemovers(TTaskletInfo* First, bool Waited)
{
  for (TTaskletInfo* Removal = First; Removal;)
  {
    TTaskletInfo* Next = Removal->NextRemoval;
    // The remover frees its event as soon as it wakes: read nothing from it after.
    TEventObject* Event = Removal->Event;
    if (Waited)
      FWaitingRemovers.fetch_sub(1, std::memory_order_release);
    FreeRecord(Removal);
    if (Event)
      Event->SetEvent();
    Removal = Next;
  }
}

namespace
{

constinit TProcessWide<TTaskletManager> GManager;

// The process's own manager, for a process (or test) whose manager nobody
// publishes; the guard ends the publication before the manager goes, also
// when the process ends.
struct TOwnManager
{
  std::mutex Lock;
  std::unique_ptr<TTaskletManager> Manager;
  TPublishGuard<TTaskletManager> Published;
};
TOwnManager GOwnManager;

} // namespace

TProcessWide<TTaskletManager>& ProcessTaskletManager()
{
  return GManager;
}

TTaskletManager& GetTaskletManager()
{
  if (TTaskletManager* Manager = GManager.Get())
    return *Manager;
  std::lock_guard Guard(GOwnManager.Lock);
  if (TTaskletManager* Manager = GManager.Get())
    return *Manager;
  GOwnManager.Manager = std::make_unique<TTaskletManager>();
  GOwnManager.Published.Publish(GManager, GOwnManager.Manager.get());
  return *GOwnManager.Manager;
}

void FreeTaskletManager()
{
  std::lock_guard Guard(GOwnManager.Lock);
  GOwnManager.Published.Reset();
  GOwnManager.Manager.reset();
}

} // namespace corvalin
