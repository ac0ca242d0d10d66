/*
 * Moves connections between epoll and three lists and gives them their turns in ReadStep. Take
 * registers a new connection and makes it ready; PollAndRead adds those epoll reports, runs the
 * ready list dry, then moves the due throttled and the continued ones back to it. ReadStep refills
 * the budget from rate and delays, reads at most one packet's worth and picks where the connection
 * waits next. ReaderList must agree with the lists, as RemoveConnection searches only the one it
 * names.
 */
#include "bonding/bulksocketreader.h"

#include "bonding/bondingsweep.h"
#include "bonding/bulkbondingmanager.h"
#include "bonding/egressscheduler.h"
#include "bonding/trafficclassrecord.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <sys/epoll.h>

namespace corvalin
{

namespace
{
// The class's bonding latency, or 0 when it does not bound the reads.
int64_t LatencyLimit(const TBulkReadLatency& Latency)
{
  return Latency.Known && Latency.MaxBondingLatency > 0 ? Latency.MaxBondingLatency : 0;
}

int64_t SeenDelay(const TBulkReadLatency& Latency)
{
  return int64_t(std::max(Latency.QueueingDelay, 0)) + Latency.PeerDelay + Latency.TunnelDelay;
}
} // namespace

TBulkReadHold BulkReadHoldOf(int32_t Budget, const TBulkReadLatency& Latency)
{
  if (Budget >= BulkSegmentBytes)
    return bhReadAhead;
  if (Latency.PeerDelay >= BulkPeerHoldDelay)
    return bhPeerHold;
  const int64_t limit = LatencyLimit(Latency);
  return limit > 0 && limit < SeenDelay(Latency) ? bhBondingLatency : bhRate;
}

void RefillBulkReadBudget(TBulkReadBudget& Budget, int64_t NowMs, uint32_t Rate,
                          const TBulkReadLatency& Latency, bool EndpointReset)
{
  const int64_t rate = Rate;
  // In bytes: 8000 kbit/s gives 100000. At 116 kbit/s the product would be 1450, less than a
  // segment, and the budget could never reach one; 117 gives 1462.
  const int64_t cap = std::min<int64_t>(rate > 116 ? rate * 100 / 8 : BulkSegmentBytes, INT32_MAX);
  const int64_t elapsed = NowMs - Budget.BudgetTime;
  if (Latency.PeerDelay >= BulkPeerHoldDelay)
  {
    // Held at once, not at the next refill: what is left of the budget
    // would be read into a queue the peer has said is full.
    Budget.Budget = std::min(Budget.Budget, 0);
    Budget.BudgetTime = NowMs;
  }
  else if (elapsed > 9)
  {
    // Ten milliseconds at 1000 kbit/s add 1250 bytes without a bound. With a bound of 100 ms,
    // delays up to 50 ms add 1666, 51 to 100 ms add 1111, and above that the budget drops to zero.
    // Shorter gaps leave BudgetTime alone, so their time counts at the next refill.
    int64_t budget = Budget.Budget;
    // A class without a bonding latency bound paces by the rate alone.
    if (const int64_t limit = LatencyLimit(Latency); limit > 0)
    {
      const int64_t seen = SeenDelay(Latency);
      if (limit < seen)
        budget = 0;
      else if (limit / 2 < seen)
        budget += elapsed * rate / 9;
      else
        budget += elapsed * rate / 6;
    }
    else
      budget += elapsed * rate / 8;
    Budget.Budget = int32_t(std::clamp<int64_t>(budget, INT32_MIN, cap));
    Budget.BudgetTime = NowMs;
  }
  if (EndpointReset && Budget.Budget < BulkSegmentBytes)
  {
    Budget.Budget = BulkSegmentBytes;
    Budget.BudgetTime = NowMs;
  }
}

// A whole data packet fits the least room the sweep gives a channel, so every
// channel of the tunnel can carry the stream.
static_assert(BulkReadBytesPerPacket + BulkHeaderBytes + EgressPacketOverhead <=
              TBondingSweep::MinSendQueueBytes);
static_assert(BulkReadBytesPerPacket <= BulkMaxReadBytes);

int32_t BulkReadAmount(int32_t Budget, int64_t ReadAhead, bool EndpointReset)
{
  // With 1572000 bytes read ahead, 864 are left of the 1572864. That is less than a segment, so
  // ReadStep throttles the connection however large its budget is, unless a reset is pending.
  const int64_t room = std::max<int64_t>(BulkReadAheadBytes - std::max<int64_t>(ReadAhead, 0), 0);
  const int64_t amount = std::min<int64_t>({Budget, int64_t(BulkReadBytesPerPacket), room});
  if (EndpointReset && amount < BulkSegmentBytes)
    return BulkSegmentBytes;
  return int32_t(std::max<int64_t>(amount, 0));
}

TBulkBondingSocketReader::TBulkBondingSocketReader(int32_t ProcessorIndex, bool Pin,
                                                   const TClockSource& Clock)
    : TBulkBondingSocketProcessor("BBReader", "[SocketReader] ", ProcessorIndex, Pin, Clock)
{
  FReady.reserve(BulkBondingKeyLimit + 1);
  FContinue.reserve(BulkBondingKeyLimit + 1);
  FThrottled.reserve(BulkBondingKeyLimit + 1);
  FWork.reserve(BulkBondingKeyLimit + 1);
}

TBulkBondingSocketReader::~TBulkBondingSocketReader()
{
  Stop();
}

void TBulkBondingSocketReader::OnStart()
{
  // Lets the routing core finish what handed the first connections over.
  FClock.Sleep(15);
}

std::vector<TCustomBulkConnection*>& TBulkBondingSocketReader::ListOf(TList List)
{
  return List == rlContinue ? FContinue : List == rlThrottled ? FThrottled : FReady;
}

void TBulkBondingSocketReader::Put(TCustomBulkConnection* Connection, TList List)
{
  // Does not take the connection off an earlier list; the caller has to empty or trim that one
  // itself.
  Connection->ReaderList = List;
  ListOf(List).push_back(Connection);
}

void TBulkBondingSocketReader::Rearm(TCustomBulkConnection* Connection)
{
  // One-shot: an event disarms the socket until this call. Modifying the entry makes the kernel
  // check readiness again, so data that came in since the last read is still reported.
  Connection->ReaderEvent.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLONESHOT | EPOLLET;
  Connection->ReaderEvent.data.ptr = Connection;
  Watch(EPOLL_CTL_MOD, Connection, &Connection->ReaderEvent);
}

void TBulkBondingSocketReader::Take(TCustomBulkConnection* Connection)
{
  if (Connection->IsClosing())
  {
    Hold(Connection);
    RemoveConnection(Connection);
    return;
  }
  Hold(Connection);
  Connection->ReaderEvent.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLONESHOT | EPOLLET;
  Connection->ReaderEvent.data.ptr = Connection;
  Watch(EPOLL_CTL_ADD, Connection, &Connection->ReaderEvent);
  const int64_t now = FClock.Milliseconds();
  // Dated back 10 ms so that the first ReadStep sees more than 9 ms elapsed and refills the empty
  // budget at once.
  Connection->BudgetTime = now - 10;
  Connection->LastRead = Connection->BudgetTime;
  Connection->ReadBudget = 0;
  Put(Connection, rlReady);
}

void TBulkBondingSocketReader::Run()
{
  while (!Terminated())
  {
    if (TCustomBulkConnection* c = PopNew())
    {
      Take(c);
      continue;
    }
    if (FHeld.empty())
    {
      WaitWhileIdle();
      continue;
    }
    PollAndRead();
    Maintain();
  }
}

void TBulkBondingSocketReader::PollAndRead()
{
  // Does not wait while connections are ready; otherwise the 10 ms also bound how late a throttled
  // connection is looked at. A failed wait returns -1 and the loop below is skipped.
  const int32_t n = ::epoll_wait(FEpoll, FEvents.data(), int32_t(FEvents.size()), FReady.empty() ? 10 : 0);
  for (int32_t i = 0; i < n; ++i)
  {
    auto* c = static_cast<TCustomBulkConnection*>(FEvents[size_t(i)].data.ptr);
    // An event for a connection already on a list is dropped: that list brings it to ReadStep
    // anyway, and a second entry would break the one-place rule.
    if (!c->Readable.load(std::memory_order_acquire) && c->ReaderList == rlNone)
    {
      c->Readable.store(true, std::memory_order_release);
      Put(c, rlReady);
    }
  }
  while (!FReady.empty())
  {
    FWork.swap(FReady);
    for (TCustomBulkConnection* c : FWork)
    {
      c->ReaderList = rlNone;
      ReadStep(c);
    }
    FWork.clear();
  }
  const int64_t now = FClock.Milliseconds();
  size_t due = 0;
  // Oldest first, because ReadStep sets LastRead just before it appends, so the walk can stop at
  // the first that is not due. One looked at at 1000 ms is due at 1010.
  while (due < FThrottled.size() && now - FThrottled[due]->LastRead > 9)
    ++due;
  for (size_t i = 0; i < due; ++i)
    Put(FThrottled[i], rlReady);
  FThrottled.erase(FThrottled.begin(), FThrottled.begin() + std::ptrdiff_t(due));
  // Done after the ready list ran dry, so a busy connection gets one such read per pass and the
  // others are polled in between.
  for (TCustomBulkConnection* c : FContinue)
    Put(c, rlReady);
  FContinue.clear();
}

void TBulkBondingSocketReader::ReadStep(TCustomBulkConnection* C)
{
  const int64_t now = FClock.Milliseconds();
  C->LastRead = now;
  if (C->IsClosing())
  {
    RemoveConnection(C);
    return;
  }
  if (C->State() == bsReceiverGotSYNACKACK)
  {
    // The socket is still the listening one: the client's connection waits
    // in its backlog.
    Unwatch(C);
    bool notYet = false;
    if (!C->Accept(&notYet))
    {
      if (notYet)
      {
        // The client's ACK went into tun1 just before the connection came
        // here, and the kernel may not have completed the connection yet
        // (a busy machine defers that work): the listener says when. A
        // listener that never does times out like any quiet connection.
        C->Readable.store(false, std::memory_order_release);
        C->ReaderEvent.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLONESHOT | EPOLLET;
        C->ReaderEvent.data.ptr = C;
        Watch(EPOLL_CTL_ADD, C, &C->ReaderEvent);
        FCounters.AcceptsDeferred.fetch_add(1, std::memory_order_relaxed);
        // Now on no list and not readable, which is what PollAndRead asks for before it queues the
        // connection on the listener's event.
        return;
      }
      RemoveConnection(C);
      return;
    }
    C->ReaderEvent.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLONESHOT | EPOLLET;
    C->ReaderEvent.data.ptr = C;
    Watch(EPOLL_CTL_ADD, C, &C->ReaderEvent);
    C->Readable.store(true, std::memory_order_release);
    Put(C, rlReady);
    return;
  }
  TBulkReadLatency latency;
  const TTrafficClassStatistics* statistics = C->ClassStatistics();
  if (const TTrafficClassStatistics* s = statistics)
  {
    latency.Known = true;
    latency.QueueingDelay = TTrafficClassStatistics::Load(s->QueueingDelay);
    latency.MaxBondingLatency = TTrafficClassStatistics::Load(s->MaxBondingLatency);
    latency.TunnelDelay = C->Manager().ToTunnelDelay();
  }
  latency.PeerDelay = C->PeerDelay();
  TBulkReadBudget budget{C->ReadBudget, C->BudgetTime};
  RefillBulkReadBudget(budget, now, C->PacedRate(), latency, C->HasEvent(beResetFromEndpoint));
  // Kept even when the step is throttled, so that small refills add up: without a latency bound,
  // 400 kbit/s adds 500 bytes each 10 ms, and the third look has 1500, enough for a segment.
  C->ReadBudget = budget.Budget;
  C->BudgetTime = budget.BudgetTime;
  const int32_t amount =
      BulkReadAmount(C->ReadBudget, C->Manager().ReadAhead(statistics), C->HasEvent(beResetFromEndpoint));
  if (amount < BulkSegmentBytes)
  {
    FCounters.Throttled.fetch_add(1, std::memory_order_relaxed);
    C->Manager().ReadCounters().CountThrottled(BulkReadHoldOf(C->ReadBudget, latency));
    Put(C, rlThrottled);
    return;
  }
  uint32_t received = 0;
  if (!C->ReadFromSocket(uint32_t(amount), received))
  {
    RemoveConnection(C);
    return;
  }
  FCounters.Bytes.fetch_add(received, std::memory_order_relaxed);
  if (received > 0)
    C->Manager().ReadCounters().CountRead(received);
  C->ReadBudget -= int32_t(received);
  // With the flag still set the connection goes on in the next pass without a new event; otherwise
  // epoll has to report the next data.
  if (C->Readable.load(std::memory_order_acquire))
    Put(C, rlContinue);
  else
    Rearm(C);
}

void TBulkBondingSocketReader::RemoveConnection(TCustomBulkConnection* C)
{
  // An idle time-out can hit a connection that waits on a list, where a pointer left behind would
  // be used after its reference was dropped. LetGo comes last for the same reason.
  if (C->ReaderList != rlNone)
  {
    auto& list = ListOf(TList(C->ReaderList));
    list.erase(std::remove(list.begin(), list.end(), C), list.end());
    C->ReaderList = rlNone;
  }
  Unwatch(C);
  LetGo(C);
}

} // namespace corvalin
