/*
 * Copies the packets of chosen targets to listeners that another thread can read from. A listener
 * queues itself on the shared exchange when constructed, Maintain registers it, CapturePacket
 * feeds it, and its destructor queues it for removal and waits until Finish has run. Copies travel
 * through FCaptured to the reader and through FReturned back to the capturing side, which alone
 * frees them. The exchange is shared, so a listener can still use its lock and Closed flag after
 * the capturer is gone.
 */
#include "routingcore/packetcapturer.h"

#include "foundation/log.h"
#include "routingcore/packetparsing.h"
#include "routingcore/packetpools.h"

#include <algorithm>

namespace corvalin
{

TPacketCapturer::TPacketCapturer(TPacketMemoryCacheManagers& Packets)
    : FPackets(Packets), FExchange(std::make_shared<TCaptureExchange>())
{
}

TPacketCapturer::~TPacketCapturer()
{
  TLockGuard guard(FExchange->Lock);
  // Set under the lock: a listener coming or going has either queued itself before this, and is
  // handled below, or sees Closed and does not queue.
  FExchange->Closed = true;
  // Listeners still on their way in or out are finished as well; none is
  // finished twice.
  while (auto* listener = static_cast<TCaptureListener*>(FExchange->Add.Pop()))
    if (!listener->Finished())
      listener->Finish();
  while (auto* listener = static_cast<TCaptureListener*>(FExchange->Remove.Pop()))
    if (!listener->Finished())
      listener->Finish();
  for (TCaptureListener* listener : FAll)
    if (!listener->Finished())
      listener->Finish();
}

// True means that the target has a listener, even if each one skipped the packet because of its
// limits.
bool TPacketCapturer::CapturePacket(int32_t TargetID, const TPacketBuffer& Packet)
{
  const auto found = FByTarget.find(TargetID);
  if (found == FByTarget.end())
    return false;
  for (TCaptureListener* listener : found->second)
    listener->Capture(Packet);
  return true;
}

void TPacketCapturer::Register(TCaptureListener& Listener)
{
  if (FListenerCount >= MaxListeners)
  {
    Log(lsWarning,
        "Packet capture refused: " + std::to_string(MaxListeners) + " captures are running already");
    // Finish can release a destructor that is waiting, so the listener must not be touched
    // afterwards.
    Listener.Finish();
    return;
  }
  FByTarget[Listener.TargetID()].push_back(&Listener);
  FAll.push_back(&Listener);
  ++FListenerCount;
}

void TPacketCapturer::Unregister(TCaptureListener& Listener)
{
  const auto found = FByTarget.find(Listener.TargetID());
  if (found != FByTarget.end() && std::erase(found->second, &Listener) != 0)
  {
    // Dropping the empty entry makes CapturePacket answer false for this target again.
    if (found->second.empty())
      FByTarget.erase(found);
  }
  if (std::erase(FAll, &Listener) != 0)
    --FListenerCount;
  if (!Listener.Finished())
    Listener.Finish();
}

void TPacketCapturer::Maintain()
{
  // Add is drained first, so a listener waiting in both queues passes through Register before
  // Unregister.
  while (auto* listener = static_cast<TCaptureListener*>(FExchange->Add.Pop()))
    Register(*listener);
  while (auto* listener = static_cast<TCaptureListener*>(FExchange->Remove.Pop()))
    Unregister(*listener);
  for (TCaptureListener* listener : FAll)
    listener->FreeReturned();
}

// A limit of 0 selects the default; only the pending limit is also capped. Capturing starts once
// Maintain has registered the listener.
TCaptureListener::TCaptureListener(TPacketCapturer& Capturer, int32_t TargetID,
                                   const TCaptureSettings& Settings, const TClockSource& Clock)
    : FExchange(Capturer.Exchange()), FPackets(Capturer.Packets()), FSettings(Settings), FClock(Clock),
      FTimeBase(Clock.Milliseconds()), FTargetID(TargetID),
      FMaxPending(
          std::min(Settings.MaxPending == 0 ? TCaptureSettings::DefaultMaxPending : Settings.MaxPending,
                   TCaptureSettings::MaxPendingLimit)),
      FMaxPackets(Settings.MaxPackets == 0 ? TCaptureSettings::DefaultMaxPackets : Settings.MaxPackets)
{
  TLockGuard guard(FExchange->Lock);
  if (FExchange->Closed)
  {
    // A closed capturer will not finish this listener, so it does so itself; otherwise the
    // destructor would wait forever.
    FFinishedFlag.store(true, std::memory_order_release);
    FFinished.SetEvent();
    return;
  }
  FExchange->Add.Push(this);
}

TCaptureListener::~TCaptureListener()
{
  {
    // The lock is held for this block only. Waiting below while holding it would deadlock with the
    // capturer's destructor, which needs it to finish the listeners.
    TLockGuard guard(FExchange->Lock);
    if (!FExchange->Closed && !Finished())
      FExchange->Remove.Push(this);
  }
  // Also when it is finished already: the routing core may still be inside
  // Finish, between the flag and the event. Once the capturer is closed every
  // listener is finished, so this never waits for a thread that stopped.
  FFinished.WaitFor(InfiniteTimeout);
}

TPacketBuffer* TCaptureListener::PopCaptured(uint32_t TimeoutMs)
{
  return static_cast<TPacketBuffer*>(FCaptured.PopWait(TimeoutMs));
}

void TCaptureListener::ReturnPacket(TPacketBuffer* Packet)
{
  FReturned.Push(Packet);
}

void TCaptureListener::Capture(const TPacketBuffer& Packet)
{
  // Packets past the total limit are not counted as lost, unlike those refused because too many
  // copies are pending.
  if (FCapturedCount.load(std::memory_order_relaxed) >= FMaxPackets)
    return;
  // A negative count is raised to 0 first; cast directly, -1 would become 4294967295 and look like
  // a full queue.
  if (uint32_t(std::max(FCaptured.GetCount(), 0)) >= FMaxPending)
  {
    FLost.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  TPacketBuffer* copy = FPackets.AllocPacket(Packet.Size, crCopyBuffer);
  if (copy == nullptr)
  {
    FLost.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!CopyPacket(&Packet, copy))
  {
    LogInternalErrorFmt("2170893437892EF1", Packet.BlockSize, " ", copy->BlockSize);
    FPackets.FreePacket(copy, crCopyFailed);
    FLost.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The copy carries milliseconds since the listener was created instead of the packet's own
  // arrival time.
  copy->ArrivalTime = uint64_t(std::max<int64_t>(FClock.Milliseconds() - FTimeBase, 0));
  FCapturedCount.fetch_add(1, std::memory_order_relaxed);
  FCaptured.Push(copy);
}

void TCaptureListener::FreeReturned()
{
  while (auto* packet = static_cast<TPacketBuffer*>(FReturned.Pop()))
    FPackets.FreePacket(packet, crReturned);
}

// Unread copies are moved to FReturned and freed the same way as returned ones. The event must
// come last, because the waiting destructor may then let the object go.
void TCaptureListener::Finish()
{
  FreeReturned();
  while (void* packet = FCaptured.Pop())
    FReturned.Push(packet);
  FreeReturned();
  FFinishedFlag.store(true, std::memory_order_release);
  FFinished.SetEvent();
}

} // namespace corvalin
