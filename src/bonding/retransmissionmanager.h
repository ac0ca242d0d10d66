// The copies of one reliable flow's pieces (whole packets and data slices,
// each with its tunnel header) kept until the peer acknowledges them, and
// their resend schedule. A copy is due 2T after it was sent, then 4T, 6T,
// 8T, 10T and 12T after each resend (T: the smoothed round trip, 500 ms at
// first), each time plus the receiver's pause between acknowledgements, and
// is dropped at the sixth reschedule.
//
// No due time comes before the slowest acknowledgement of the last second or
// so (plus T, the delay counting up to 1 s): the mean follows the bulk of the
// pieces, which take the fastest channel, while a slower channel's pieces,
// queued behind its lower rate, are acknowledged much later without being
// lost. Resent, they only reached the peer twice.
//
// Copy states: kept (in the index and the due-time queues) ->
//   acknowledged (out of the index, marked; leaves its queue when it
//   reaches the front, or when the queues hold twice the limit) | below the
//   acknowledged base | resent six times | pushed out by the 5000-copy limit
//   -> released.
// The limit counts kept copies only: with a long timeout the acknowledged
// ones outnumber them in the queues, and counting those pushed out copies the
// peer still waited for (a reliable flow then stalls for good).
//
// Two due-time queues: nearly every copy is acknowledged before it was ever
// resent, and copies kept one after the other mostly fall due in that order,
// so a first sending whose due time is not earlier than the last one's goes
// to a plain queue in sending order (its front is its earliest, and its
// acknowledged front leaves at once). The others (resent, expedited, or due
// before the queue's last) go to a heap, and the earlier of the two fronts is
// due first: the same schedule as one heap, without a heap step per piece.
//
// An unreliable flow's pieces are acknowledged by nobody and resent on no
// timer, yet a channel that dies swallows them as well: the inner flow then
// waits for its own timeout, seconds once it backed off. So they are kept as
// recent copies, for RecentKeepMs only, solely for ExpediteSince: a recent
// copy is due only once expedited, goes out once, and is then released; one
// never expedited is released when its keep runs out. The peer takes a
// resent piece it still waits for and drops one it already skipped.
#pragma once

#include "bonding/ackrecord.h"
#include "bonding/binaryheap.h"
#include "bonding/bondingflowreceiver.h"
#include "bonding/carriers.h"
#include "bonding/copyindex.h"
#include "bonding/flowkeyrecord.h"
#include "bonding/latencyestimate.h"
#include "bonding/packetheap.h"
#include "foundation/monotonicclock.h"
#include "foundation/ringqueues.h"
#include "routingcore/packetpools.h"

#include <algorithm>
#include <cstdint>

namespace corvalin
{

// Release reasons of copies; allocation reason of a copy block.
inline constexpr int32_t rtCopyAllocated = 10;
inline constexpr int32_t rtDiscarded = 100;
inline constexpr int32_t rtFreedWithManager = 101;
inline constexpr int32_t rtResentTooOften = 102;
inline constexpr int32_t rtLimit = 103;
inline constexpr int32_t rtAcknowledged = 104;
inline constexpr int32_t rtBelowBase = 105;
inline constexpr int32_t rtRecentExpired = 106;
inline constexpr int32_t rtRecentResent = 107;

// TRetransmissionCopy::Flags.
inline constexpr uint32_t CopyRecent = 1;       // an unreliable flow's piece
inline constexpr uint32_t CopyExpedited = 2;    // due now, resent once
inline constexpr uint32_t CopyAcknowledged = 4; // out of the index, still queued

struct TRetransmissionCopy
{
  uint32_t Seq;
  uint32_t Slice;
  uint32_t ResendCount;
  uint32_t Length;
  uint32_t BlockSize;
  uint32_t Flags;
  uint64_t CreationTime;
  uint64_t DueTime;    // a recent copy not yet expedited: when it is released
  uint64_t SentTime;   // the last time the piece went out
  uint32_t Carriers;   // the channels of its last sending (CarrierBit)
  uint32_t Redundancy; // the parity slices sent beside it at its first sending
  uint8_t* Piece() { return reinterpret_cast<uint8_t*>(this + 1); }
};

class TRetransmissionCandidatesQueue : public TBinaryHeap
{
public:
  TRetransmissionCandidatesQueue() : TBinaryHeap(64) {}
  int32_t Compare(void* A, void* B) const override;
};

class TRetransmissionManager
{
public:
  static constexpr int32_t MaxCopies = 5000;
  static constexpr int32_t InitialTimeout = 500;
  static constexpr int32_t MinSample = 25;
  static constexpr uint32_t MaxResends = 6;
  // Longer than any silence limit plus the age of the last answered probe.
  static constexpr uint64_t RecentKeepMs = 1000;
  // The receiver writes an acknowledgement record at most this often: a
  // piece may wait that long for its record on top of the round trip. The mean of the delays does not show
  // the pause (a record lists its pieces oldest first, so the quickest come
  // last), and without it the pieces of a slower channel were resent while
  // their record was still to come.
  static constexpr uint64_t AckPause = TBondingFlowReceiver::AckInterval;

  // PushedOutTotal (may be null) counts PushedOut across the managers of a
  // group, for its statistics line.
  TRetransmissionManager(TPacketMemoryCacheManagers* PacketPools, const TClockSource& Clock,
                         uint64_t* PushedOutTotal = nullptr);
  ~TRetransmissionManager();
  TRetransmissionManager(const TRetransmissionManager&) = delete;
  TRetransmissionManager& operator=(const TRetransmissionManager&) = delete;

  // Keeps a copy unless one of (Seq, Slice) exists; false when no block was
  // to be had (the piece then goes unprotected). Recent: a piece of an
  // unreliable flow, kept only for ExpediteSince.
  bool Add(const uint8_t* Piece, uint32_t Length, uint32_t Seq, uint32_t Slice, bool Recent = false);
  // Add for a piece not yet written, so that it is written once: the caller
  // writes Length bytes at the answer, then calls Settle before anything
  // else here. Null, with nothing kept, when a copy of (Seq, Slice) exists or
  // no block was to be had.
  uint8_t* Reserve(uint32_t Length, uint32_t Seq, uint32_t Slice, bool Recent = false);
  // Where the reserved piece lies once the schedule took it in: in its copy,
  // or in Fallback (copied there) when the copy had to go at once (pushed
  // out by the limit, or below the acknowledged base).
  const uint8_t* Settle(uint8_t* Fallback);
  void ProcessAckRecord(const TAckRecordView& Record);
  bool HasDueCandidate();
  bool PeekDue(const uint8_t*& Piece, uint32_t& Length);
  // The piece (Seq, Slice) went out on the channel(s) Carrier, with
  // Redundancy pieces of its packet that make up for its loss; nothing when
  // no copy of it is kept.
  void NoteCarrier(uint32_t Seq, uint32_t Slice, uint32_t Carrier, uint32_t Redundancy);
  // After the caller resent the peeked copy on the channel Carrier.
  void RescheduleHead(uint32_t Carrier = UntrackedCarrier);
  void DiscardAll();
  // Copies last sent at or after Since fall due now, in the order they were
  // sent, those already due among them: what a channel that went silent may
  // have swallowed goes out again at once, oldest first, not after the
  // timeout. Only copies that may be missing while the channels of Doubt
  // are silent count (MayBeMissing). Returns how many (all of them are owed
  // at once).
  int32_t ExpediteSince(uint64_t Since, uint32_t Doubt = AllCarriers);

  int32_t CopyCount() const { return int32_t(FCopies.Count()); }
  // Copies the peer had not acknowledged yet, released to make room under
  // MaxCopies: their pieces went on unprotected (the sender never waits).
  uint64_t PushedOut() const { return FPushedOut; }
  // No copy falls due before this (UINT64_MAX without copies); a copy
  // acknowledged since may make it early.
  uint64_t EarliestDue() const;
  int32_t QueuedCount() const { return FInOrder.Count() + FCandidates.GetCount(); }
  int32_t Timeout() const { return FTimeout; }
  uint32_t AcknowledgedBase() const { return FAcknowledgedBase; }

private:
  // The largest acknowledgement delay of pieces never resent, over the
  // current and the previous window of 500 ms.
  struct TPeakSample
  {
    static constexpr uint64_t Window = 500;
    // A channel that stalled for seconds must not hold back the resends
    // that long afterwards.
    static constexpr uint64_t Limit = 1000;
    uint64_t Current = 0;
    uint64_t Previous = 0;
    uint64_t WindowStart = 0;
    void Add(uint64_t Sample, uint64_t Now);
    uint64_t Peak() const { return std::min(std::max(Current, Previous), Limit); }
  };
  // From a (re)sending to the next due time: (2 x resends + 2) T plus the
  // receiver's pause, at least the peak delay plus T.
  uint64_t DueAfter(uint32_t ResendCount) const;
  // Drops an invalid front (acknowledged, below the base, or a recent copy
  // whose keep ran out); true when the front is a live copy.
  bool Validate();
  // The copy due first of both queues, or null.
  TRetransmissionCopy* Front() const;
  // Takes Front out of its queue.
  void PopFront(TRetransmissionCopy* Front);
  void Queue(TRetransmissionCopy* Copy);
  // Not acknowledged: an acknowledged copy whose numbers came back with a
  // newer one is not kept.
  static bool IsKept(const TRetransmissionCopy* Copy) { return (Copy->Flags & CopyAcknowledged) == 0; }
  void DropAcknowledged();
  void Acknowledge(uint32_t Seq, uint32_t Slice);
  void Release(TRetransmissionCopy* Copy, int32_t Reason);
  // Validate, then the bounds on queued and kept copies.
  void Bound();

  TPacketMemoryCacheManagers* FPacketPools;
  TCopyIndex FCopies;
  // First sendings, due times never falling from front to back.
  TPointerQueue FInOrder{64};
  // The due time of the last copy pushed there, not before any queued one's
  // (entries only ever leave).
  uint64_t FInOrderLastDue = 0;
  TRetransmissionCandidatesQueue FCandidates;
  const TClockSource& FClock;
  uint32_t FAcknowledgedBase = 0;
  // Serial order has no "below" before the first record: a flow whose
  // numbers start near the wrap must not lose its copies to base 0.
  bool FBaseKnown = false;
  TLatencyEstimate FLatency;
  int32_t FTimeout = InitialTimeout;
  TPeakSample FPeak;
  uint64_t FPushedOut = 0;
  uint64_t* FPushedOutTotal;
  // Between Reserve and Settle: the reserved copy, and where its piece goes
  // should it be released.
  TRetransmissionCopy* FReserved = nullptr;
  uint8_t* FReservedFallback = nullptr;
};

} // namespace corvalin
