#include "bonding/retransmissionmanager.h"

#include "bonding/packetslicer.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{
constexpr uint32_t CopyRoom = 128; // the copy's fields and more
static_assert(sizeof(TRetransmissionCopy) <= CopyRoom);

// Takes out every entry for which Drop(entry) is true (Drop may free it);
// the rest keep their order. Each entry goes round once: the ring never grows.
template <typename TDrop>
int32_t RemoveWhere(TPointerQueue& Queue, TDrop&& Drop)
{
  int32_t Removed = 0;
  for (int32_t N = Queue.Count(); N > 0; --N)
  {
    void* Entry = Queue.Pop();
    if (Drop(Entry))
      ++Removed;
    else
      Queue.Push(Entry);
  }
  return Removed;
}

// MayBeMissing for Copy or any kept slice of its packet: a packet goes again
// with all its kept slices, as the peer keeps unfinished packets for a while
// only and may no longer hold the ones that arrived.
bool PacketMayBeMissing(const TCopyIndex& Copies, const TRetransmissionCopy& Copy, uint32_t Doubt)
{
  if (MayBeMissing(Copy.Carriers, Copy.Redundancy, Doubt))
    return true;
  for (uint32_t Slice = 0; Slice < MaxDataSlices; ++Slice)
  {
    if (Slice == Copy.Slice)
      continue;
    const auto* Sibling = static_cast<const TRetransmissionCopy*>(Copies.Find(Copy.Seq, Slice));
    if (Sibling == nullptr)
      break;
    if (MayBeMissing(Sibling->Carriers, Sibling->Redundancy, Doubt))
      return true;
  }
  return false;
}
} // namespace

int32_t TRetransmissionCandidatesQueue::Compare(void* A, void* B) const
{
  const uint64_t DA = static_cast<TRetransmissionCopy*>(A)->DueTime;
  const uint64_t DB = static_cast<TRetransmissionCopy*>(B)->DueTime;
  return DA < DB ? 1 : (DA > DB ? -1 : 0);
}

TRetransmissionManager::TRetransmissionManager(TPacketMemoryCacheManagers* PacketPools,
                                               const TClockSource& Clock, uint64_t* PushedOutTotal)
    : FPacketPools(PacketPools), FClock(Clock), FPushedOutTotal(PushedOutTotal)
{
  InitLatencyEstimate(FLatency, InitialTimeout);
}

TRetransmissionManager::~TRetransmissionManager()
{
  while (auto* Copy = static_cast<TRetransmissionCopy*>(FInOrder.Pop()))
    Release(Copy, rtFreedWithManager);
  while (auto* Copy = static_cast<TRetransmissionCopy*>(FCandidates.Pop()))
    Release(Copy, rtFreedWithManager);
  FCopies.Clear();
}

void TRetransmissionManager::Release(TRetransmissionCopy* Copy, int32_t Reason)
{
  if (Copy == FReserved)
  {
    if (FReservedFallback != nullptr)
      std::memcpy(FReservedFallback, Copy->Piece(), Copy->Length);
    FReserved = nullptr;
  }
  FPacketPools->FreeBlock(Copy, Copy->BlockSize, Reason);
}

TRetransmissionCopy* TRetransmissionManager::Front() const
{
  auto* InOrder = static_cast<TRetransmissionCopy*>(FInOrder.Peek());
  auto* Top = static_cast<TRetransmissionCopy*>(FCandidates.Peek());
  if (InOrder == nullptr)
    return Top;
  if (Top == nullptr)
    return InOrder;
  return InOrder->DueTime < Top->DueTime ? InOrder : Top;
}

void TRetransmissionManager::PopFront(TRetransmissionCopy* Front)
{
  if (Front == FInOrder.Peek())
    FInOrder.Pop();
  else
    FCandidates.Pop();
}

void TRetransmissionManager::Queue(TRetransmissionCopy* Copy)
{
  if (Copy->ResendCount == 0 && (Copy->Flags & CopyExpedited) == 0 &&
      (FInOrder.IsEmpty() || FInOrderLastDue <= Copy->DueTime))
  {
    FInOrder.Push(Copy);
    FInOrderLastDue = Copy->DueTime;
  }
  else
    FCandidates.Push(Copy);
}

void TRetransmissionManager::DropAcknowledged()
{
  const auto Drop = [this](void* Entry)
  {
    auto* Copy = static_cast<TRetransmissionCopy*>(Entry);
    if (IsKept(Copy))
      return false;
    Release(Copy, rtAcknowledged);
    return true;
  };
  RemoveWhere(FInOrder, Drop);
  FCandidates.RemoveWhere(Drop);
}

bool TRetransmissionManager::Validate()
{
  for (;;)
  {
    // The in-order queue's acknowledged front goes even while the heap's is
    // due earlier: its block returns to the pool while still warm.
    while (auto* First = static_cast<TRetransmissionCopy*>(FInOrder.Peek()))
    {
      if (IsKept(First))
        break;
      FInOrder.Pop();
      Release(First, rtAcknowledged);
    }
    auto* Top = Front();
    if (Top == nullptr)
      return false;
    if (!IsKept(Top))
    {
      PopFront(Top);
      Release(Top, rtAcknowledged);
      continue;
    }
    if (FBaseKnown && SequenceBefore(Top->Seq, FAcknowledgedBase))
    {
      FCopies.Remove(Top->Seq, Top->Slice);
      PopFront(Top);
      Release(Top, rtBelowBase);
      continue;
    }
    if (Top->Flags == CopyRecent && uint64_t(FClock.Milliseconds()) >= Top->DueTime)
    {
      FCopies.Remove(Top->Seq, Top->Slice);
      PopFront(Top);
      Release(Top, rtRecentExpired);
      continue;
    }
    return true;
  }
}

bool TRetransmissionManager::Add(const uint8_t* Piece, uint32_t Length, uint32_t Seq, uint32_t Slice,
                                 bool Recent)
{
  uint8_t* Copy = Reserve(Length, Seq, Slice, Recent);
  if (Copy == nullptr)
    return FCopies.Find(Seq, Slice) != nullptr;
  std::memcpy(Copy, Piece, Length);
  Settle(nullptr);
  return true;
}

uint8_t* TRetransmissionManager::Reserve(uint32_t Length, uint32_t Seq, uint32_t Slice, bool Recent)
{
  // The index refuses numbers it holds: asking it first as well cost every
  // piece a second probe, and a block taken for a refused piece goes straight
  // back to the top of its pool.
  uint32_t BlockSize = 0;
  auto* Copy = static_cast<TRetransmissionCopy*>(
      FPacketPools->AllocBlock(Length + CopyRoom, rtCopyAllocated, BlockSize));
  if (Copy == nullptr)
    return nullptr;
  if (!FCopies.Insert(Seq, Slice, Copy))
  {
    FPacketPools->FreeBlock(Copy, BlockSize, rtDiscarded);
    return nullptr;
  }
  const uint64_t Now = uint64_t(FClock.Milliseconds());
  *Copy = TRetransmissionCopy{Seq,       Slice,
                              0,         Length,
                              BlockSize, Recent ? CopyRecent : 0,
                              Now,       Now + (Recent ? RecentKeepMs : DueAfter(0)),
                              Now,       0,
                              0};
  Queue(Copy);
  FReserved = Copy;
  return Copy->Piece();
}

const uint8_t* TRetransmissionManager::Settle(uint8_t* Fallback)
{
  const uint8_t* Piece = FReserved != nullptr ? FReserved->Piece() : nullptr;
  FReservedFallback = Fallback;
  Bound();
  const bool Released = FReserved == nullptr;
  FReserved = nullptr;
  FReservedFallback = nullptr;
  return Released ? Fallback : Piece;
}

void TRetransmissionManager::Bound()
{
  Validate();
  // At twice the limit at least half the queued copies are acknowledged: one
  // sweep now and then keeps their blocks bounded.
  if (QueuedCount() >= 2 * MaxCopies)
    DropAcknowledged();
  while (int32_t(FCopies.Count()) > MaxCopies)
  {
    auto* Earliest = Front();
    PopFront(Earliest);
    if (!IsKept(Earliest))
    {
      Release(Earliest, rtAcknowledged);
      continue;
    }
    FCopies.Remove(Earliest->Seq, Earliest->Slice);
    Release(Earliest, rtLimit);
    ++FPushedOut;
    if (FPushedOutTotal != nullptr)
      ++*FPushedOutTotal;
  }
}

void TRetransmissionManager::Acknowledge(uint32_t Seq, uint32_t Slice)
{
  auto* Copy = static_cast<TRetransmissionCopy*>(FCopies.Remove(Seq, Slice));
  if (Copy == nullptr)
    return;
  const uint64_t Now = uint64_t(FClock.Milliseconds());
  const uint64_t Sample = Now - Copy->CreationTime;
  if (Copy->ResendCount == 0)
    FPeak.Add(Sample, Now);
  FTimeout = UpdateLatencyEstimate(
      FLatency, int32_t(Sample < MinSample ? MinSample : (Sample > 600000 ? 600000 : Sample)));
  if (FTimeout < 1)
    FTimeout = 1;
  Copy->Flags |= CopyAcknowledged;
}

void TRetransmissionManager::ProcessAckRecord(const TAckRecordView& Record)
{
  // Acknowledgements travel on more than one channel: a record that arrives
  // after a newer one must not take the base back.
  if (!FBaseKnown || !SequenceBefore(Record.Base, FAcknowledgedBase))
    FAcknowledgedBase = Record.Base;
  FBaseKnown = true;
  if (FCopies.Count() == 0)
    return;
  ForEachAcknowledgedSlice(Record, [this](uint32_t Seq, uint32_t Slice) { Acknowledge(Seq, Slice); });
}

void TRetransmissionManager::TPeakSample::Add(uint64_t Sample, uint64_t Now)
{
  if (Now - WindowStart >= Window)
  {
    // A window with no samples leaves nothing of the old peak behind.
    Previous = Now - WindowStart >= 2 * Window ? 0 : Current;
    Current = 0;
    WindowStart = Now;
  }
  Current = std::max(Current, Sample);
}

uint64_t TRetransmissionManager::DueAfter(uint32_t ResendCount) const
{
  const uint64_t T = uint64_t(FTimeout);
  return std::max((2 * uint64_t(ResendCount) + 2) * T + AckPause, FPeak.Peak() + T);
}

uint64_t TRetransmissionManager::EarliestDue() const
{
  const auto* First = Front();
  return First != nullptr ? First->DueTime : UINT64_MAX;
}

bool TRetransmissionManager::HasDueCandidate()
{
  if (!Validate())
    return false;
  return uint64_t(FClock.Milliseconds()) >= Front()->DueTime;
}

bool TRetransmissionManager::PeekDue(const uint8_t*& Piece, uint32_t& Length)
{
  if (!HasDueCandidate())
    return false;
  auto* Top = Front();
  Piece = Top->Piece();
  Length = Top->Length;
  return true;
}

void TRetransmissionManager::NoteCarrier(uint32_t Seq, uint32_t Slice, uint32_t Carrier, uint32_t Redundancy)
{
  if (auto* Copy = static_cast<TRetransmissionCopy*>(FCopies.Find(Seq, Slice)))
  {
    Copy->Carriers |= Carrier;
    Copy->Redundancy = Redundancy;
  }
}

void TRetransmissionManager::RescheduleHead(uint32_t Carrier)
{
  if (!Validate())
    return;
  auto* Top = Front();
  PopFront(Top);
  // The resend alone is on its way now: the earlier sendings were the ones
  // found missing.
  Top->Carriers = Carrier;
  Top->Redundancy = 0;
  if ((Top->Flags & CopyRecent) != 0)
  {
    FCopies.Remove(Top->Seq, Top->Slice);
    Release(Top, rtRecentResent);
    return;
  }
  if (Top->ResendCount + 1 < MaxResends)
  {
    ++Top->ResendCount;
    Top->SentTime = uint64_t(FClock.Milliseconds());
    Top->DueTime = Top->SentTime + DueAfter(Top->ResendCount);
    Queue(Top);
    return;
  }
  FCopies.Remove(Top->Seq, Top->Slice);
  Release(Top, rtResentTooOften);
}

int32_t TRetransmissionManager::ExpediteSince(uint64_t Since, uint32_t Doubt)
{
  int32_t Expedited = 0;
  for (int32_t I = 1; I <= FCandidates.GetCount(); ++I)
  {
    auto* Copy = static_cast<TRetransmissionCopy*>(FCandidates.Entry(I));
    if (Copy->SentTime < Since || !IsKept(Copy) || (Copy->Flags & CopyExpedited) != 0 ||
        !PacketMayBeMissing(FCopies, *Copy, Doubt))
      continue;
    // Due from its sending: the oldest goes first, as the peer, which
    // delivers in order, needs them. That holds for a copy already due as
    // well: the oldest of the span are the ones most likely due, and left at
    // their later due time and out of the count they went out last, one per
    // pass, while the peer held everything behind them.
    if ((Copy->Flags & CopyRecent) != 0)
    {
      Copy->Flags |= CopyExpedited;
      Copy->DueTime = Copy->SentTime;
    }
    else
      Copy->DueTime = std::min(Copy->DueTime, Copy->SentTime);
    FCandidates.Raised(I);
    ++Expedited;
  }
  // First sendings keep their order but not their place: due at their
  // sending, they join the heap.
  Expedited +=
      RemoveWhere(FInOrder,
                  [this, Since, Doubt](void* Entry)
                  {
                    auto* Copy = static_cast<TRetransmissionCopy*>(Entry);
                    if (Copy->SentTime < Since || !IsKept(Copy) || !PacketMayBeMissing(FCopies, *Copy, Doubt))
                      return false;
                    if ((Copy->Flags & CopyRecent) != 0)
                      Copy->Flags |= CopyExpedited;
                    Copy->DueTime = Copy->SentTime;
                    FCandidates.Push(Copy);
                    return true;
                  });
  return Expedited;
}

void TRetransmissionManager::DiscardAll()
{
  while (auto* Copy = static_cast<TRetransmissionCopy*>(FInOrder.Pop()))
    Release(Copy, rtDiscarded);
  while (auto* Copy = static_cast<TRetransmissionCopy*>(FCandidates.Pop()))
    Release(Copy, rtDiscarded);
  FCopies.Clear();
}

} // namespace corvalin
