// The channels the main loop's per-pass and per-millisecond steps visit: only
// those that may have something to do (output queued or refused by the
// kernel, gathered records, buffered input, commands to send, a probe
// awaiting its answer, a speed test). An idle hub with thousands of channels
// would otherwise walk all of them a thousand times a second to find nothing.
//
// A channel is marked when something may have given it work: a write to its
// socket, a read of its stream, its intake, and the tick's supervision, which
// visits every channel and lists those it found with work (the probes and
// reports it requested, what other threads changed). The millisecond step keeps only the marked
// channels that still have work. A dropped channel leaves at once (its entry
// is emptied, so indexes held by a walk stay valid).
//
// A channel whose only work is a probe awaiting its answer is parked instead
// of listed: until the millisecond its check would act, each step would only
// find the probe on time and the channel's output empty. A parked channel
// comes back (appended to the list) at that millisecond, or at once when
// marked: an answer's read, a write, the tick's visit. What the skipped steps
// would have left behind is restored as it comes back: a flush without
// output moves the connection's last flush time to the step's millisecond
// once more than one has passed since it, so along a run of consecutive
// steps every second one; the list keeps its steps' last run for that.
//
// Routing core thread only. The list never holds a channel twice, nor one
// both listed and parked; its room is reserved for every channel of the side,
// so marking allocates nothing, and parking takes its nodes from the heap's
// block pool.
#pragma once

#include "foundation/priorityqueue.h"
#include "routingcore/channelconnection.h"
#include "routingcore/markedlist.h"

#include <cstdint>

namespace corvalin
{

class TChannelDueList
{
public:
  static constexpr int64_t NoWork = INT64_MAX;

  void Reserve(size_t Items);
  // Listed (once) until a prune finds it without work; a parked channel
  // comes back.
  void Mark(TChannelConnection& Connection);
  void Remove(TChannelConnection& Connection);
  // Listed entries, an emptied one is null; walks go by index, and entries
  // marked during a walk are appended behind it.
  size_t Size() const { return FListed.Size(); }
  TChannelConnection* At(size_t Index) const { return FListed.At(Index); }

  // The millisecond step at StepMs ends: WorkFromMs answers for each listed
  // channel the millisecond from which it has work (at most StepMs: now;
  // NoWork: none). Those without work leave, those with work only later
  // are parked until then, the others stay listed in their order.
  template <class TWorkFrom>
  void Prune(int64_t StepMs, TWorkFrom WorkFromMs)
  {
    NoteStep(StepMs);
    FListed.Prune(
        [&](TChannelConnection& Connection)
        {
          const int64_t from = WorkFromMs(Connection);
          if (from <= StepMs || from == NoWork)
            return from != NoWork;
          Park(Connection, from, StepMs);
          return false;
        });
  }
  // Before the step at NowMs: the parked channels whose work begins by then
  // are listed again.
  void ListDueParked(int64_t NowMs);
  size_t ParkedCount() const { return size_t(FParked.Count()); }
  // The earliest millisecond a parked channel has work; NoWork when none is.
  int64_t NextParkedMs() const
  {
    const auto* first = static_cast<const TChannelConnection*>(FParked.PeekValue());
    return first == nullptr ? NoWork : first->ParkedUntilMs;
  }
  // The last flush time a connection parked at ParkedAtMs with LastFlushMs
  // would have after the steps it missed: the last run of consecutive steps
  // began at RunStartMs and ends at LastStepMs.
  static int64_t LastFlushAfterSteps(int64_t LastFlushMs, int64_t ParkedAtMs, int64_t RunStartMs,
                                     int64_t LastStepMs);

private:
  void NoteStep(int64_t StepMs);
  void Park(TChannelConnection& Connection, int64_t UntilMs, int64_t StepMs);
  void Unpark(TChannelConnection& Connection);
  void TakeOut(TChannelConnection& Connection);
  static int32_t EarlierUntil(void* UserData, void* A, void* B);

  TMarkedList<TChannelConnection, &TChannelConnection::Due> FListed;
  // Parked channels by ParkedUntilMs; each holds its node, so a mark takes
  // it out without a search.
  TPriorityQueue FParked{&EarlierUntil, nullptr};
  bool FStepped = false;
  int64_t FRunStartMs = 0;
  int64_t FLastStepMs = 0;
};

} // namespace corvalin
